import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '@/components/ui/button';
import { cn } from '@/lib/utils';
import { isDebugLogLine } from '../lib/logLevel';
import { useServerLogStore } from '../stores/serverLogStore';

/** Within this many pixels of the bottom the box counts as followed, so a small nudge does not stop following. */
export const FOLLOW_THRESHOLD_PX = 40;

const timeFormat = new Intl.DateTimeFormat(undefined, {
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
  hour12: false,
});

export function LogsPage() {
  const { t } = useTranslation();
  const all = useServerLogStore((s) => s.entries);
  // The screens' polling fills the log every few seconds; it is shown only when asked for.
  const [showDebug, setShowDebug] = useState(false);
  const entries = useMemo(() => (showDebug ? all : all.filter((e) => !isDebugLogLine(e.line))), [all, showDebug]);
  const hidden = all.length - entries.length;
  const clear = useServerLogStore((s) => s.clear);
  const box = useRef<HTMLDivElement>(null);
  const [following, setFollowing] = useState(true);
  // The scroll handler reads the latest value without re-subscribing.
  const followingRef = useRef(true);
  followingRef.current = following;

  const toBottom = () => {
    const el = box.current;
    if (el) el.scrollTop = el.scrollHeight;
  };

  // The last entry's id changes with every new line, also once the list is full and its length stays 2,000.
  const lastId = entries.length > 0 ? entries[entries.length - 1].id : -1;
  useLayoutEffect(() => {
    if (followingRef.current) toBottom();
  }, [lastId]);

  useEffect(() => toBottom(), []);

  const onScroll = () => {
    const el = box.current;
    if (!el) return;
    setFollowing(el.scrollHeight - el.scrollTop - el.clientHeight < FOLLOW_THRESHOLD_PX);
  };

  return (
    <div className="flex h-full min-h-[320px] flex-col gap-3">
      <div className="flex items-center gap-3">
        <h2 className="text-base font-semibold">{t('settings.logs.title')}</h2>
        <span className="text-xs text-muted-foreground" data-testid="log-line-count">
          {t('settings.logs.lineCount', { count: entries.length })}
        </span>
        <div className="ml-auto flex items-center gap-2">
          <label className="flex items-center gap-1.5 text-xs text-muted-foreground">
            <input
              type="checkbox"
              checked={showDebug}
              onChange={(e) => setShowDebug(e.target.checked)}
              data-testid="log-show-debug"
            />
            {showDebug || hidden === 0
              ? t('screens.logs.showDebug')
              : t('screens.logs.showDebugHidden', { count: hidden })}
          </label>
          {!following && (
            <Button
              size="sm"
              variant="outline"
              onClick={() => {
                setFollowing(true);
                toBottom();
              }}
            >
              {t('settings.logs.scrollToBottom')}
            </Button>
          )}
          <Button size="sm" variant="outline" onClick={clear}>
            {t('settings.logs.clear')}
          </Button>
        </div>
      </div>
      <div
        ref={box}
        onScroll={onScroll}
        data-testid="log-box"
        className="min-h-0 flex-1 overflow-y-auto rounded-lg bg-[#1e1e1e] p-3 font-mono text-xs leading-5"
      >
        {entries.length === 0 ? (
          <p className="text-[#808080]">{t('settings.logs.empty')}</p>
        ) : (
          entries.map((e) => (
            <div key={e.id} className="flex gap-3" data-stream={e.stream}>
              <span className="shrink-0 text-white/35">{timeFormat.format(e.timestamp)}</span>
              <span
                className={cn(
                  'min-w-0 whitespace-pre-wrap break-all',
                  e.stream === 'stderr' ? 'text-orange-400' : 'text-[#bbbbbb]',
                )}
              >
                {e.line}
              </span>
            </div>
          ))
        )}
      </div>
    </div>
  );
}
