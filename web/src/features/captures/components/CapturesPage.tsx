import { useQuery, useQueryClient } from '@tanstack/react-query';
import { Loader2, Mic, Settings, Sparkles, Square, Upload } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Link } from 'react-router';
import {
  Badge,
  Button,
  ListPane,
  ListPaneHeader,
  ListPaneScrollArea,
  ListPaneSearch,
  ListPaneTitle,
  ListPaneTitleRow,
} from '@/components/ui';
import { DictationPill } from '@/components/pill/DictationPill';
import { useCaptureFlow } from '@/hooks/useCaptureFlow';
import { useAudioRecorder } from '@/hooks/useAudioRecorder';
import { formatTimeAgo } from '@/lib/api/time';
import type { Capture } from '@/lib/api/types';
import { addCaptureToCache, capturesQuery, invalidateAfter, useCaptureSettings } from '@/lib/query';
import { cn } from '@/lib/utils';
import { usePlatform } from '@/platform';
import { useCaptureReadiness } from '../hooks/useCaptureReadiness';
import { bestTranscript, filterCaptures, formatDurationMs, hasRefined } from '../lib/captureFormat';
import { CaptureDetail } from './CaptureDetail';
import { CapturesEmptyDetail } from './CapturesEmptyDetail';
import { SourceBadge } from './SourceBadge';
import type { UseRecorder } from '@/hooks/useCaptureFlow';

const IMPORT_ACCEPT = 'audio/*,.wav,.mp3,.m4a,.flac,.ogg,.webm';

/** The archive of dictations and imported audio: list, search, one capture in detail, in-app dictation. */
// Words of the header's secondary buttons, shown when the window is wide enough for them beside the summary.
const WIDE_ONLY = 'hidden min-[1120px]:inline';

export function CapturesPage({ useRecorder = useAudioRecorder }: { useRecorder?: UseRecorder } = {}) {
  const { t } = useTranslation();
  const client = useQueryClient();
  const platform = usePlatform();
  const list = useQuery(capturesQuery());
  const { settings } = useCaptureSettings();
  const readiness = useCaptureReadiness();
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [search, setSearch] = useState('');
  const [showRefined, setShowRefined] = useState(true);
  const fileInput = useRef<HTMLInputElement>(null);

  const flow = useCaptureFlow({ onCaptureCreated: (c) => setSelectedId(c.id), useRecorder });

  const items = useMemo(() => (list.data?.items ?? []).slice(0, 200), [list.data]);
  const shown = useMemo(() => filterCaptures(items, search), [items, search]);
  const selected = items.find((c) => c.id === selectedId) ?? null;

  // Keep a valid selection: the first capture of the list (not of the search) when the old one is gone.
  useEffect(() => {
    if (!list.data) return;
    if (items.length === 0) setSelectedId(null);
    else if (!selectedId || !items.some((c) => c.id === selectedId)) setSelectedId(items[0].id);
  }, [list.data, items, selectedId]);

  const onCreatedElsewhere = useCallback(
    (payload: { capture?: Capture } | null) => {
      if (payload?.capture) {
        void addCaptureToCache(client, payload.capture);
        setSelectedId(payload.capture.id);
      } else {
        void invalidateAfter.captures(client);
      }
    },
    [client],
  );

  useEffect(() => {
    const offCreated = platform.shell.listen<{ capture?: Capture } | null>('capture:created', onCreatedElsewhere);
    const offUpdated = platform.shell.listen('capture:updated', () => void invalidateAfter.captures(client));
    return () => {
      offCreated();
      offUpdated();
    };
  }, [platform, client, onCreatedElsewhere]);

  const stt = settings?.stt_model ?? 'turbo';
  const llm = settings?.llm_model ?? '0.6B';
  const recording = flow.isRecording;

  return (
    <div className="flex h-full min-h-0" data-testid="captures-page">
      {/* The smallest windows give the detail column the room its header and buttons need. */}
      <ListPane className="w-[260px] shrink-0 lg:w-[340px]">
        <ListPaneHeader>
          <ListPaneTitleRow>
            <ListPaneTitle className="px-0">{t('captures.title')}</ListPaneTitle>
            <Badge className="ml-2 border-transparent bg-accent/15 text-[10px] text-accent hover:bg-accent/15">{t('captures.beta')}</Badge>
          </ListPaneTitleRow>
          <ListPaneSearch value={search} onChange={setSearch} placeholder={t('captures.searchPlaceholder')} />
        </ListPaneHeader>
        <ListPaneScrollArea className="pt-28">
          {list.isLoading ? (
            <div className="flex justify-center py-8">
              <Loader2 className="h-5 w-5 animate-spin text-muted-foreground" />
            </div>
          ) : list.isError && !list.data ? (
            <div className="space-y-2 px-4 py-8 text-center text-sm" role="alert">
              <p className="font-medium">{t('captures.empty.loadFailed')}</p>
              <p className="text-xs text-destructive">{list.error instanceof Error ? list.error.message : String(list.error)}</p>
              <Button size="sm" variant="outline" onClick={() => void list.refetch()}>
                {t('captures.empty.retry')}
              </Button>
            </div>
          ) : shown.length === 0 ? (
            <p className="px-4 py-8 text-center text-sm text-muted-foreground">
              {search !== '' ? t('captures.empty.noMatches', { query: search }) : t('captures.empty.none')}
            </p>
          ) : (
            <ul className="space-y-1 px-2" data-testid="captures-list">
              {shown.map((c) => (
                <li key={c.id} data-id={c.id}>
                  <CaptureRow capture={c} selected={c.id === selectedId} onSelect={() => setSelectedId(c.id)} />
                </li>
              ))}
            </ul>
          )}
        </ListPaneScrollArea>
      </ListPane>

      <div className="relative flex min-w-0 flex-1 flex-col">
        {/* A bar over the column's top; in a narrow window a block of its own, its buttons under the summary when
            they do not fit beside it, and the secondary ones without their words. */}
        <div className="z-20 flex flex-wrap items-center gap-x-3 gap-y-2 px-6 py-3 min-[1120px]:absolute min-[1120px]:inset-x-0 min-[1120px]:top-0 min-[1120px]:h-14 min-[1120px]:flex-nowrap min-[1120px]:py-0">
          <span className="flex shrink-0 items-center gap-2 whitespace-nowrap text-xs text-muted-foreground">
            <span className="h-2 w-2 rounded-full bg-accent" />
            {t('captures.header.modelSummary', { stt: stt.charAt(0).toUpperCase() + stt.slice(1), llm })}
          </span>
          <div className="ml-auto flex items-center gap-2">
            {flow.pillState !== 'hidden' ? (
              <DictationPill
                state={flow.pillState}
                elapsedMs={flow.pillElapsedMs}
                errorMessage={flow.errorMessage}
                onDismiss={flow.dismissError}
                onStop={flow.pillState === 'recording' ? flow.stopRecording : undefined}
              />
            ) : (
              <>
                <Button asChild variant="outline" size="sm">
                  <Link to="/settings/captures" aria-label={t('captures.actions.configure')} title={t('captures.actions.configure')}>
                    <Settings />
                    <span className={WIDE_ONLY}>{t('captures.actions.configure')}</span>
                  </Link>
                </Button>
                {readiness.canRecord && (
                  <Button
                    variant="outline"
                    size="sm"
                    disabled={flow.isUploading}
                    onClick={() => fileInput.current?.click()}
                    aria-label={flow.isUploading ? t('captures.actions.importing') : t('captures.actions.import')}
                    title={flow.isUploading ? t('captures.actions.importing') : t('captures.actions.import')}
                  >
                    {flow.isUploading ? <Loader2 className="animate-spin" /> : <Upload />}
                    <span className={WIDE_ONLY}>{flow.isUploading ? t('captures.actions.importing') : t('captures.actions.import')}</span>
                  </Button>
                )}
              </>
            )}
            {(readiness.canRecord || recording) && (
              <Button size="sm" onClick={flow.toggleRecording} disabled={flow.isUploading && !recording}>
                {recording ? <Square /> : <Mic />}
                {recording ? t('captures.actions.stop') : t('captures.actions.dictate')}
              </Button>
            )}
            <input
              ref={fileInput}
              type="file"
              accept={IMPORT_ACCEPT}
              className="hidden"
              data-testid="capture-import-input"
              onChange={(e) => {
                const file = e.target.files?.[0];
                if (file) void flow.uploadFile(file, 'file');
                e.target.value = '';
              }}
            />
          </div>
        </div>
        <div className="pointer-events-none absolute inset-x-0 top-0 z-10 hidden h-20 bg-gradient-to-b from-background to-transparent min-[1120px]:block" />
        <div className="min-h-0 flex-1 overflow-y-auto px-6 pb-6 pt-2 min-[1120px]:pt-20">
          {selected ? (
            <CaptureDetail
              capture={selected}
              showRefined={showRefined}
              onShowRefined={setShowRefined}
              llmSetting={llm}
              refining={flow.isRefining}
              onRefine={() => void flow.refine(selected.id)}
            />
          ) : (
            <CapturesEmptyDetail
              loading={list.isLoading}
              failed={list.isError && !list.data}
              hasCaptures={items.length > 0}
              settings={settings}
              readiness={readiness}
            />
          )}
        </div>
      </div>
    </div>
  );
}

function CaptureRow({ capture, selected, onSelect }: { capture: Capture; selected: boolean; onSelect: () => void }) {
  const { t } = useTranslation();
  const snippet = bestTranscript(capture).trim();
  return (
    <button
      type="button"
      onClick={onSelect}
      aria-current={selected}
      className={cn(
        'w-full rounded-lg border border-transparent p-3 text-left transition-colors hover:bg-muted/60',
        selected && 'border-border bg-muted',
      )}
    >
      <div className="flex items-center text-xs text-muted-foreground">
        <span>{formatTimeAgo(capture.created_at)}</span>
        <span className="ml-auto tabular-nums">{formatDurationMs(capture.duration_ms)}</span>
      </div>
      <p className={cn('mt-1 line-clamp-2 text-sm', !snippet && 'italic text-muted-foreground')}>
        {snippet || t('captures.snippetEmpty')}
      </p>
      <div className="mt-2 flex items-center gap-1.5">
        <SourceBadge source={capture.source} />
        {hasRefined(capture) && (
          <Badge variant="secondary" className="gap-1 px-2 py-0 text-[10px] font-medium">
            <Sparkles className="h-3 w-3" />
            {t('captures.transcript.refined')}
          </Badge>
        )}
      </div>
    </button>
  );
}
