import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { Pencil, Plus, Trash2 } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '@/components/ui/button';
import { ConfirmDeleteDialog } from '@/components/ui/confirm-delete-dialog';
import { Textarea } from '@/components/ui/input';
import { toast } from '@/hooks/use-toast';
import { apiClient } from '@/lib/api/client';
import type { ProfileSample } from '@/lib/api/types';
import { invalidateAfter, profileSamplesQuery } from '@/lib/query';
import { AddSampleDialog } from './AddSampleDialog';
import { SamplePlayer } from './SamplePlayer';

function SampleCard({ sample, position, editing, onEdit, onDone }: { sample: ProfileSample; position: number; editing: boolean; onEdit: () => void; onDone: () => void }) {
  const { t } = useTranslation();
  const queryClient = useQueryClient();
  const [text, setText] = useState(sample.reference_text);
  const [confirm, setConfirm] = useState(false);
  const update = useMutation({
    mutationFn: (referenceText: string) => apiClient.updateProfileSample(sample.id, referenceText),
    onSuccess: (saved) => invalidateAfter.sampleUpdated(queryClient, saved?.profile_id ?? sample.profile_id),
  });
  const remove = useMutation({
    mutationFn: () => apiClient.deleteProfileSample(sample.id),
    onSuccess: () => invalidateAfter.profileListChange(queryClient),
  });

  const save = () => {
    const trimmed = text.trim();
    if (!trimmed) {
      toast({ title: t('sampleList.toast.invalidText'), description: t('sampleList.toast.invalidTextDescription'), variant: 'destructive' });
      return;
    }
    update.mutate(trimmed, {
      onSuccess: () => {
        toast({ title: t('sampleList.toast.updated'), description: t('sampleList.toast.updatedDescription') });
        onDone();
      },
      onError: (error) =>
        toast({ title: t('sampleList.toast.updateFailed'), description: error.message || t('sampleList.toast.updateFailedFallback'), variant: 'destructive' }),
    });
  };

  return (
    <div className="group relative flex flex-col gap-2 rounded-lg border p-3" data-testid="sample-card">
      <span className="absolute right-2 top-2 text-xs text-muted-foreground">#{position}</span>
      {editing ? (
        <div className="flex flex-col gap-2">
          <span className="text-xs text-muted-foreground">{t('sampleList.editing')}</span>
          <Textarea autoFocus value={text} placeholder={t('sampleList.placeholder')} onChange={(e) => setText(e.target.value)} />
          <div className="flex justify-end gap-2">
            <Button type="button" size="sm" variant="outline" onClick={onDone}>
              {t('common.cancel')}
            </Button>
            <Button type="button" size="sm" disabled={update.isPending} onClick={save}>
              {update.isPending ? t('sampleList.saving') : t('common.save')}
            </Button>
          </div>
        </div>
      ) : (
        <div className="flex h-[72px] items-start gap-2 pr-6">
          <p className="line-clamp-2 flex-1 text-sm">{sample.reference_text}</p>
          <div className="flex gap-0.5 opacity-0 transition-opacity focus-within:opacity-100 group-hover:opacity-100">
            <Button
              type="button"
              size="icon"
              variant="ghost"
              className="h-7 w-7"
              aria-label={t('sampleList.editTranscription')}
              onClick={() => {
                setText(sample.reference_text);
                onEdit();
              }}
            >
              <Pencil className="h-3.5 w-3.5" />
            </Button>
            <Button type="button" size="icon" variant="ghost" className="h-7 w-7" aria-label={t('sampleList.deleteSample')} onClick={() => setConfirm(true)}>
              <Trash2 className="h-3.5 w-3.5" />
            </Button>
          </div>
        </div>
      )}
      <SamplePlayer audioUrl={apiClient.getSampleUrl(sample.id)} />
      <ConfirmDeleteDialog
        open={confirm}
        onOpenChange={setConfirm}
        title={t('sampleList.deleteDialog.title')}
        description={t('sampleList.deleteDialog.description')}
        pending={remove.isPending}
        pendingLabel={t('sampleList.deleteDialog.deleting')}
        onConfirm={() => {
          setConfirm(false);
          remove.mutate();
        }}
      />
    </div>
  );
}

export function SampleList({ profileId }: { profileId: string }) {
  const { t } = useTranslation();
  const queryClient = useQueryClient();
  const samples = useQuery(profileSamplesQuery(profileId, queryClient));
  const [editingId, setEditingId] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);

  return (
    <div className="flex flex-col gap-3" data-testid="sample-list">
      {samples.isLoading ? (
        <p className="text-sm text-muted-foreground">{t('sampleList.loading')}</p>
      ) : !samples.data || samples.data.length === 0 ? (
        <div className="flex flex-col items-center gap-1 rounded-lg border border-dashed p-6 text-center">
          <p className="font-medium">{t('sampleList.empty.title')}</p>
          <p className="text-sm text-muted-foreground">{t('sampleList.empty.hint')}</p>
        </div>
      ) : (
        samples.data.map((sample, i) => (
          <SampleCard
            key={sample.id}
            sample={sample}
            position={i + 1}
            editing={editingId === sample.id}
            onEdit={() => setEditingId(sample.id)}
            onDone={() => setEditingId(null)}
          />
        ))
      )}
      <Button type="button" variant="outline" onClick={() => setAdding(true)}>
        <Plus />
        {t('sampleList.addSample')}
      </Button>
      <p className="text-xs text-muted-foreground">{t('sampleList.note')}</p>
      <AddSampleDialog profileId={profileId} open={adding} onOpenChange={setAdding} />
    </div>
  );
}
