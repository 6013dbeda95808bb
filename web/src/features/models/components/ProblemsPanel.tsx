import { ChevronDown, ChevronRight } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { Badge } from '@/components/ui/badge';
import { Button } from '@/components/ui/button';
import type { ActiveDownload } from '@/lib/api/types';

function startedAt(text: string): string {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : d.toLocaleString();
}

export interface ProblemsPanelProps {
  problems: ActiveDownload[];
  expanded: boolean;
  onToggle: () => void;
  onClearAll: () => void;
  clearing: boolean;
}

export function ProblemsPanel({ problems, expanded, onToggle, onClearAll, clearing }: ProblemsPanelProps) {
  const { t } = useTranslation();
  if (problems.length === 0) return null;
  return (
    <section className="rounded-lg border" data-testid="problems-panel">
      <div className="flex items-center gap-2 px-3 py-2">
        <button
          type="button"
          onClick={onToggle}
          aria-expanded={expanded}
          className="flex flex-1 items-center gap-2 text-sm font-medium"
        >
          {expanded ? <ChevronDown className="h-4 w-4" /> : <ChevronRight className="h-4 w-4" />}
          {t('models.problems.title')}
          <Badge variant="destructive">{problems.length}</Badge>
        </button>
        <Button variant="ghost" size="sm" onClick={onClearAll} disabled={clearing}>
          {t('models.problems.clearAll')}
        </Button>
      </div>
      {expanded && (
        <div
          className="max-h-48 overflow-y-auto rounded-b-lg p-3 font-mono text-xs"
          style={{ background: '#1e1e1e', color: '#d4d4d4' }}
        >
          {problems.map((p) => (
            <div key={p.model_name} className="mb-2 last:mb-0">
              <div className="whitespace-pre-wrap break-all">
                <span style={{ color: '#f44747' }}>[error]</span>{' '}
                <span style={{ color: '#569cd6' }}>{p.model_name}</span>
                {': '}
                {p.error ? (
                  <span style={{ color: '#ce9178' }}>{p.error}</span>
                ) : (
                  <span style={{ color: '#808080' }}>{t('models.problems.noDetails')}</span>
                )}
              </div>
              <div style={{ color: '#6a9955' }}>{t('models.problems.startedAt', { time: startedAt(p.started_at) })}</div>
            </div>
          ))}
        </div>
      )}
    </section>
  );
}
