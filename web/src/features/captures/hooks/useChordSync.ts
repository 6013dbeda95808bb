import { useQuery } from '@tanstack/react-query';
import { useEffect } from 'react';
import { captureSettingsQuery } from '@/lib/query';
import { errorText, usePlatform } from '@/platform';
import { useHotkeySyncStore } from '../stores/hotkeySyncStore';
import { useCaptureReadiness } from './useCaptureReadiness';

// The boot asks for the settings before the backend it starts is listening, and a failed first answer would
// otherwise never be asked again: keep asking until a record arrives, so the hotkey arms without a visit to
// the settings.
const SETTINGS_RETRY_MS = 5000;

/** Arms the shell's global hotkey with the stored chords while dictation can work, and disarms it otherwise. */
export function useChordSync(backendReady = true): void {
  const platform = usePlatform();
  const native = platform.metadata.isNativeShell;
  const { data: settings } = useQuery({
    ...captureSettingsQuery(),
    enabled: backendReady,
    refetchInterval: (q) => (q.state.data === undefined ? SETTINGS_RETRY_MS : false),
  });
  const { canRecord } = useCaptureReadiness(backendReady);

  const enabled = settings?.hotkey_enabled;
  const push = settings?.chord_push_to_talk_keys;
  const toggle = settings?.chord_toggle_to_talk_keys;
  const pushKey = push?.join(',');
  const toggleKey = toggle?.join(',');

  useEffect(() => {
    if (!native || enabled === undefined || enabled === null || !push || !toggle) return;
    const armed = enabled && canRecord;
    const command = armed ? 'enable_hotkey' : 'disable_hotkey';
    const call = armed
      ? platform.shell.invoke(command, { pushToTalk: push, toggleToTalk: toggle })
      : platform.shell.invoke(command);
    const { setResult } = useHotkeySyncStore.getState();
    call.then(
      () => setResult(armed, null),
      (e) => {
        console.warn(`[chord-sync] ${command} failed:`, e);
        // A refused chord leaves the shell on its previous bindings; whatever it was, it is not this chord.
        setResult(armed ? false : useHotkeySyncStore.getState().armed, errorText(e));
      },
    );
    // The chords are compared by their joined names, so a new array with the same keys does not re-arm.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [native, enabled, canRecord, pushKey, toggleKey, platform]);
}
