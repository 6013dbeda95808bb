import { useQuery } from '@tanstack/react-query';
import { Loader2 } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { ActiveDownload } from '@/lib/api/types';
import { activeTasksQuery, modelStatusQuery } from '@/lib/query/queries';
import { useFolderMigration } from '../hooks/useFolderMigration';
import { useModelActions } from '../hooks/useModelActions';
import { MODEL_SECTIONS, groupModels } from '../lib/catalog';
import { DeleteModelDialog, type DeleteTarget } from './DeleteModelDialog';
import { MigrationOverlay } from './MigrationOverlay';
import { ModelDetailDialog } from './ModelDetailDialog';
import { ModelRow } from './ModelRow';
import { ProblemsPanel } from './ProblemsPanel';
import { StorageBar } from './StorageBar';

export function ModelManagement() {
  const { t } = useTranslation();
  const status = useQuery(modelStatusQuery());
  const tasks = useQuery(activeTasksQuery());
  const actions = useModelActions(status.data, tasks.data);
  const migration = useFolderMigration();
  const [detailName, setDetailName] = useState<string | null>(null);
  const [detailOpen, setDetailOpen] = useState(false);
  const [deleteTarget, setDeleteTarget] = useState<DeleteTarget | null>(null);

  const runningEntry = (name: string): ActiveDownload | undefined =>
    tasks.data?.downloads.find((d) => d.model_name === name && d.status === 'downloading');
  const groups = groupModels(status.data?.models ?? []);
  const detailModel = status.data?.models.find((m) => m.model_name === detailName);
  const detailState = detailModel ? actions.rowState(detailModel.model_name, detailModel.downloading) : null;

  return (
    <div className="flex h-full flex-col gap-6 overflow-y-auto py-6">
      <header>
        <h1 className="text-2xl font-bold">{t('models.title')}</h1>
        <p className="text-sm text-muted-foreground">{t('models.subtitle')}</p>
      </header>

      <StorageBar migrating={migration.running} onMigrate={(f) => void migration.migrate(f)} onReset={() => void migration.resetToDefault()} />

      {!status.data ? (
        <div className="flex justify-center py-10">
          <Loader2 className="h-6 w-6 animate-spin text-muted-foreground" aria-label={t('common.loading')} />
        </div>
      ) : (
        MODEL_SECTIONS.map((section) => (
          <section key={section.id} className="space-y-2" data-testid={`models-section-${section.id}`}>
            <h2 className="text-xs font-semibold uppercase tracking-wider text-muted-foreground">{t(section.labelKey)}</h2>
            <div className="divide-y overflow-hidden rounded-lg border">
              {groups[section.id].map((m) => {
                const row = actions.rowState(m.model_name, m.downloading);
                return (
                  <ModelRow
                    key={m.model_name}
                    model={m}
                    failed={row.failed}
                    downloading={row.downloading}
                    entry={runningEntry(m.model_name)}
                    onOpen={() => {
                      setDetailName(m.model_name);
                      setDetailOpen(true);
                    }}
                  />
                );
              })}
            </div>
          </section>
        ))
      )}

      <ProblemsPanel
        problems={[...actions.problems.values()]}
        expanded={actions.problemsExpanded}
        onToggle={() => actions.setProblemsExpanded(!actions.problemsExpanded)}
        onClearAll={() => void actions.clearAll()}
        clearing={actions.clearing}
      />

      <ModelDetailDialog
        model={detailModel}
        open={detailOpen}
        onOpenChange={setDetailOpen}
        failed={detailState?.failed ?? false}
        downloading={detailState?.downloading ?? false}
        entry={detailModel ? runningEntry(detailModel.model_name) : undefined}
        problem={detailModel ? actions.problems.get(detailModel.model_name) : undefined}
        actions={actions}
        onDelete={() =>
          detailModel &&
          setDeleteTarget({ name: detailModel.model_name, displayName: detailModel.display_name, sizeMb: detailModel.size_mb })
        }
      />
      <DeleteModelDialog
        target={deleteTarget}
        deleting={actions.deleting}
        onCancel={() => setDeleteTarget(null)}
        onConfirm={async () => {
          if (!deleteTarget) return;
          if (await actions.remove(deleteTarget.name, deleteTarget.displayName)) {
            setDeleteTarget(null);
            setDetailOpen(false);
          }
        }}
      />

      {migration.running && migration.progress && <MigrationOverlay progress={migration.progress} />}
    </div>
  );
}
