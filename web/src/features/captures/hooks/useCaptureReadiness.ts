import { useQuery } from '@tanstack/react-query';
import { captureReadinessQuery } from '@/lib/query';
import type { ReadinessModel } from '@/lib/api/types';
import { useAccessibilityPermission, useInputMonitoringPermission } from './usePermission';

export type ReadinessRequirement = 'stt' | 'llm' | 'input_monitoring' | 'accessibility';

export interface CaptureReadinessResult {
  isLoading: boolean;
  canRecord: boolean;
  allReady: boolean;
  missing: ReadinessRequirement[];
  stt?: ReadinessModel;
  llm?: ReadinessModel;
  inputMonitoring: boolean;
  accessibility: boolean;
  refetch: () => void;
  openInputMonitoringSettings: () => void;
  openAccessibilitySettings: () => void;
  recheckInputMonitoring: () => Promise<boolean>;
  recheckAccessibility: () => Promise<boolean>;
}

/** Whether dictation can work: both local models downloaded and the key-watching permission granted. */
export function useCaptureReadiness(enabled = true): CaptureReadinessResult {
  const query = useQuery({ ...captureReadinessQuery(), enabled });
  const inputMonitoringHook = useInputMonitoringPermission();
  const accessibilityHook = useAccessibilityPermission();
  const stt = query.data?.stt;
  const llm = query.data?.llm;
  const sttReady = stt?.ready === true;
  const llmReady = llm?.ready === true;
  const inputMonitoring = !inputMonitoringHook.needsPermission;
  const accessibility = !accessibilityHook.needsPermission;
  const missing: ReadinessRequirement[] = [];
  if (!sttReady) missing.push('stt');
  if (!llmReady) missing.push('llm');
  if (!inputMonitoring) missing.push('input_monitoring');
  if (!accessibility) missing.push('accessibility');
  return {
    isLoading: query.isLoading,
    canRecord: sttReady && llmReady && inputMonitoring,
    allReady: missing.length === 0,
    missing,
    stt,
    llm,
    inputMonitoring,
    accessibility,
    refetch: () => void query.refetch(),
    openInputMonitoringSettings: inputMonitoringHook.openSettings,
    openAccessibilitySettings: accessibilityHook.openSettings,
    recheckInputMonitoring: inputMonitoringHook.recheck,
    recheckAccessibility: accessibilityHook.recheck,
  };
}
