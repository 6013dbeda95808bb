import { useMutation, useQueryClient } from '@tanstack/react-query';
import { ChevronDown, Copy, Download, Loader2, Sparkles, Trash2 } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import {
  Button,
  ConfirmDeleteDialog,
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuLabel,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from '@/components/ui';
import { toast } from '@/hooks/use-toast';
import { apiClient } from '@/lib/api/client';
import type { Capture } from '@/lib/api/types';
import { invalidateAfter } from '@/lib/query';
import { usePlatform } from '@/platform';
import {
  EXPORT_FORMATS,
  baseName,
  captureMarkdown,
  exportFileName,
  exportTranscriptText,
  hasRefined,
  type CaptureExportKind,
} from '../lib/captureFormat';
import { PlayAsButton } from './PlayAsButton';

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

export interface CaptureActionsProps {
  capture: Capture;
  displayedText: string;
  refining: boolean;
  onRefine: () => void;
}

export function CaptureActions({ capture, displayedText, refining, onRefine }: CaptureActionsProps) {
  const { t } = useTranslation();
  const client = useQueryClient();
  const platform = usePlatform();
  const [deleteOpen, setDeleteOpen] = useState(false);

  const remove = useMutation({
    mutationFn: () => apiClient.deleteCapture(capture.id),
    onSuccess: () => invalidateAfter.captures(client),
    onError: (e) => toast({ title: t('captures.toast.deleteFailed'), description: messageOf(e), variant: 'destructive' }),
  });

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(displayedText);
      toast({ title: t('captures.toast.transcriptCopied') });
    } catch {
      toast({ title: t('captures.toast.copyFailed'), variant: 'destructive' });
    }
  };

  const exportAs = async (kind: CaptureExportKind) => {
    if (kind !== 'audio' && !exportTranscriptText(capture)) {
      toast({ title: t('captures.toast.exportEmpty'), variant: 'destructive' });
      return;
    }
    try {
      let blob: Blob;
      if (kind === 'audio') {
        const response = await fetch(apiClient.getCaptureAudioUrl(capture.id));
        if (!response.ok) throw new Error(`HTTP ${response.status}`);
        blob = await response.blob();
      } else {
        const text = kind === 'transcript' ? exportTranscriptText(capture) : captureMarkdown(capture);
        blob = new Blob([text], { type: 'text/plain;charset=utf-8' });
      }
      const written = await platform.filesystem.saveFile(exportFileName(capture.id, kind), blob, [EXPORT_FORMATS[kind].filter]);
      if (written === null) return;
      toast({ title: t('captures.toast.exportSuccess', { path: baseName(written) }) });
    } catch (e) {
      toast({ title: t('captures.toast.exportFailed'), description: messageOf(e), variant: 'destructive' });
    }
  };

  return (
    <div className="flex flex-wrap items-center gap-2" data-testid="capture-actions">
      <PlayAsButton capture={capture} />
      <Button variant="outline" size="sm" onClick={copy}>
        <Copy />
        {t('captures.actions.copy')}
      </Button>
      <Button variant="outline" size="sm" onClick={onRefine} disabled={refining}>
        {refining ? <Loader2 className="animate-spin" /> : <Sparkles />}
        {hasRefined(capture) ? t('captures.actions.reRefine') : t('captures.actions.refine')}
      </Button>
      <DropdownMenu>
        <DropdownMenuTrigger asChild>
          <Button variant="outline" size="sm">
            <Download />
            {t('captures.actions.export')}
            <ChevronDown />
          </Button>
        </DropdownMenuTrigger>
        <DropdownMenuContent align="start">
          <DropdownMenuLabel>{t('captures.actions.exportDropdownLabel')}</DropdownMenuLabel>
          <DropdownMenuSeparator />
          <DropdownMenuItem onSelect={() => void exportAs('audio')}>{t('captures.actions.exportAudio')}</DropdownMenuItem>
          <DropdownMenuItem onSelect={() => void exportAs('transcript')}>{t('captures.actions.exportTranscript')}</DropdownMenuItem>
          <DropdownMenuItem onSelect={() => void exportAs('markdown')}>{t('captures.actions.exportMarkdown')}</DropdownMenuItem>
        </DropdownMenuContent>
      </DropdownMenu>
      <div className="flex-1" />
      <Button variant="ghost" size="sm" disabled={remove.isPending} onClick={() => setDeleteOpen(true)}>
        {remove.isPending ? <Loader2 className="animate-spin" /> : <Trash2 />}
        {t('captures.actions.delete')}
      </Button>
      <ConfirmDeleteDialog
        open={deleteOpen}
        onOpenChange={setDeleteOpen}
        title={t('captures.deleteDialog.title')}
        description={t('captures.deleteDialog.description')}
        pending={remove.isPending}
        pendingLabel={t('captures.deleteDialog.deleting')}
        onConfirm={() => {
          setDeleteOpen(false);
          remove.mutate();
        }}
      />
    </div>
  );
}
