import { useQuery } from '@tanstack/react-query';
import { Download, ExternalLink as LinkIcon, Heart, Loader2, Scale, X } from 'lucide-react';
import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { Badge } from '@/components/ui/badge';
import { Button } from '@/components/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from '@/components/ui/dialog';
import { Progress } from '@/components/ui/progress';
import { Tooltip, TooltipContent, TooltipProvider, TooltipTrigger } from '@/components/ui/tooltip';
import type { ActiveDownload, ModelStatus } from '@/lib/api/types';
import { hubModelInfoQuery, hubRepoUrl } from '../api/hubModelInfo';
import { MODEL_DESCRIPTIONS, licenseLabel } from '../lib/catalog';
import { downloadProgressText, formatCount, formatModelSize, formatPipelineTag, hubLanguages, hubLicense } from '../lib/format';
import type { ModelActions } from '../hooks/useModelActions';

export interface ModelDetailDialogProps {
  model: ModelStatus | undefined;
  open: boolean;
  onOpenChange: (open: boolean) => void;
  failed: boolean;
  downloading: boolean;
  entry: ActiveDownload | undefined;
  problem: ActiveDownload | undefined;
  actions: ModelActions;
  onDelete: () => void;
}

export function ModelDetailDialog(props: ModelDetailDialogProps) {
  const { model, open, onOpenChange } = props;
  return (
    <Dialog open={open && !!model} onOpenChange={onOpenChange}>
      <DialogContent className="max-w-md">{model && <DetailBody {...props} model={model} />}</DialogContent>
    </Dialog>
  );
}

function Stat({ icon, value, title }: { icon: ReactNode; value: string; title: string }) {
  return (
    <span className="flex items-center gap-1 [&_svg]:h-3.5 [&_svg]:w-3.5" title={title}>
      {icon}
      {value}
    </span>
  );
}

function DetailBody({ model, open, failed, downloading, entry, problem, actions, onDelete }: ModelDetailDialogProps & { model: ModelStatus }) {
  const { t } = useTranslation();
  const hub = useQuery(hubModelInfoQuery(model.hf_repo_id, open));
  const info = hub.data;
  const license = info ? hubLicense(info) : null;
  const languages = info ? hubLanguages(info) : null;
  const description = MODEL_DESCRIPTIONS[model.model_name];
  const size = formatModelSize(model.size_mb);
  const hasTotal = entry?.total !== undefined && entry.total > 0;

  return (
    <>
      <DialogHeader>
        <DialogTitle>{model.display_name}</DialogTitle>
        <DialogDescription asChild>
          <div className="flex flex-wrap items-center gap-2">
            {model.hf_repo_id ? (
              <a
                href={hubRepoUrl(model.hf_repo_id)}
                target="_blank"
                rel="noopener noreferrer"
                className="inline-flex items-center gap-1 font-mono text-xs hover:text-accent"
              >
                {model.hf_repo_id}
                <LinkIcon className="h-3 w-3" />
              </a>
            ) : (
              <span className="font-mono text-xs">{model.model_name}</span>
            )}
            {model.loaded && (
              <Badge variant="outline" className="border-accent/30 bg-accent/10 text-accent">
                {t('models.status.loaded')}
              </Badge>
            )}
            {failed && <Badge variant="destructive">{t('common.error')}</Badge>}
          </div>
        </DialogDescription>
      </DialogHeader>

      <div className="space-y-3 text-sm">
        {hub.isLoading && (
          <div className="flex items-center gap-2 text-muted-foreground">
            <Loader2 className="h-4 w-4 animate-spin" />
            {t('models.detail.loadingInfo')}
          </div>
        )}
        {description && <p className="text-muted-foreground">{description}</p>}
        {info && (
          <div className="space-y-2" data-testid="hub-info">
            <div className="flex flex-wrap gap-1.5">
              {info.pipeline_tag && <Badge variant="outline">{formatPipelineTag(info.pipeline_tag)}</Badge>}
              {info.library_name && <Badge variant="outline">{info.library_name}</Badge>}
              {info.author && <Badge variant="outline">{t('models.detail.byAuthor', { author: info.author })}</Badge>}
            </div>
            <div className="flex flex-wrap gap-4 text-xs text-muted-foreground">
              {info.downloads !== undefined && (
                <Stat icon={<Download />} value={formatCount(info.downloads)} title={t('models.detail.downloads')} />
              )}
              {info.likes !== undefined && (
                <Stat icon={<Heart />} value={formatCount(info.likes)} title={t('models.detail.likes')} />
              )}
              {license && <Stat icon={<Scale />} value={licenseLabel(license)} title={t('models.detail.license')} />}
            </div>
            {languages && (
              <p className="text-xs text-muted-foreground">
                {languages.kind === 'count'
                  ? t('models.detail.languagesCount', { count: languages.count })
                  : t('models.detail.languagesList', { list: languages.list })}
              </p>
            )}
          </div>
        )}
        {model.downloaded && size && (
          <p className="text-xs text-muted-foreground">{t('models.detail.onDisk', { size })}</p>
        )}
        {problem?.error && (
          <div className="whitespace-pre-wrap break-all rounded-md border border-destructive/40 bg-destructive/10 p-2 text-xs text-destructive">
            {problem.error}
          </div>
        )}
      </div>

      <div className="flex items-center gap-2" data-testid="model-actions">
        {failed ? (
          <>
            <Button variant="outline" className="flex-1" onClick={() => void actions.download(model.model_name)}>
              {t('models.actions.retry')}
            </Button>
            <CancelButton name={model.model_name} actions={actions} />
          </>
        ) : downloading ? (
          <>
            <div className="min-w-0 flex-1 space-y-1">
              <Progress value={hasTotal ? (entry?.progress ?? 0) : 0} className="h-2" />
              <div className="truncate text-xs text-muted-foreground">
                {downloadProgressText(entry, 1) ?? t('models.progress.connectingHf')}
              </div>
            </div>
            <CancelButton name={model.model_name} actions={actions} />
          </>
        ) : model.downloaded ? (
          <>
            {model.loaded && (
              <Button
                variant="outline"
                disabled={actions.unloading === model.model_name}
                onClick={() => void actions.unload(model.model_name)}
              >
                {actions.unloading === model.model_name ? (
                  <>
                    <Loader2 className="animate-spin" />
                    {t('models.actions.unloading')}
                  </>
                ) : (
                  t('models.actions.unload')
                )}
              </Button>
            )}
            {/* Drawn by the page, not the window system, so it goes the moment the confirmation opens. The span
                takes the pointer for a disabled button. */}
            <TooltipProvider delayDuration={300}>
              <Tooltip>
                <TooltipTrigger asChild>
                  <span tabIndex={model.loaded ? 0 : undefined} data-testid="delete-model-trigger">
                    <Button variant="outline" disabled={model.loaded} onClick={onDelete}>
                      {t('models.actions.deleteModel')}
                    </Button>
                  </span>
                </TooltipTrigger>
                <TooltipContent>{model.loaded ? t('models.actions.unloadFirst') : t('models.actions.deleteModel')}</TooltipContent>
              </Tooltip>
            </TooltipProvider>
          </>
        ) : (
          <Button className="flex-1" onClick={() => void actions.download(model.model_name)}>
            {t('models.actions.download')}
          </Button>
        )}
      </div>
    </>
  );
}

function CancelButton({ name, actions }: { name: string; actions: ModelActions }) {
  const { t } = useTranslation();
  return (
    <Button
      variant="outline"
      size="icon"
      aria-label={t('common.cancel')}
      disabled={actions.isCancelling(name)}
      onClick={() => void actions.cancel(name)}
    >
      <X />
    </Button>
  );
}
