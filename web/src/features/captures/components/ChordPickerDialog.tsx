import { Keyboard } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Button, Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '@/components/ui';
import { cn } from '@/lib/utils';
import { keyCodeToChordKey, pressChordKey, releaseChordKey, type ChordCapture } from '../lib/chordKeys';
import { ChordKeyBadge } from './ChordKeyBadges';

export interface ChordPickerDialogProps {
  open: boolean;
  title: string;
  description?: string;
  initialKeys: string[];
  onSave: (keys: string[]) => void;
  onCancel: () => void;
}

const FOCUS_DELAY_MS = 50;

/** Records a key chord: the largest set of keys held together, sorted; only keys the shell can watch. */
export function ChordPickerDialog({ open, title, description, initialKeys, onSave, onCancel }: ChordPickerDialogProps) {
  const { t } = useTranslation();
  const [capture, setCapture] = useState<ChordCapture>({ held: [], candidate: initialKeys });
  const [refused, setRefused] = useState<string | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const initial = useRef(initialKeys);
  initial.current = initialKeys;

  useEffect(() => {
    if (!open) return;
    setCapture({ held: [], candidate: initial.current });
    setRefused(null);
    const focusTimer = setTimeout(() => box.current?.focus(), FOCUS_DELAY_MS);
    const onDown = (e: KeyboardEvent) => {
      // Escape cancels the dialog and Tab moves the focus: neither can be part of a chord here.
      if (e.key === 'Escape' || e.key === 'Tab') return;
      const name = keyCodeToChordKey(e);
      e.preventDefault();
      if (!name) {
        setRefused(e.code || e.key || 'unknown');
        return;
      }
      e.stopPropagation();
      setRefused(null);
      setCapture((s) => pressChordKey(s, name));
    };
    const onUp = (e: KeyboardEvent) => {
      if (e.key === 'Escape' || e.key === 'Tab') return;
      const name = keyCodeToChordKey(e);
      if (!name) return;
      e.preventDefault();
      setCapture((s) => releaseChordKey(s, name));
    };
    window.addEventListener('keydown', onDown, true);
    window.addEventListener('keyup', onUp, true);
    return () => {
      clearTimeout(focusTimer);
      window.removeEventListener('keydown', onDown, true);
      window.removeEventListener('keyup', onUp, true);
    };
  }, [open]);

  const capturing = capture.held.length > 0;
  const shown = capturing ? capture.held : capture.candidate;

  return (
    <Dialog open={open} onOpenChange={(o) => !o && onCancel()}>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>{title}</DialogTitle>
          {description && <DialogDescription>{description}</DialogDescription>}
        </DialogHeader>
        <div
          ref={box}
          tabIndex={0}
          data-testid="chord-capture"
          className="flex min-h-32 flex-col items-center justify-center gap-3 rounded-lg border p-4 outline-none focus:ring-2 focus:ring-accent"
        >
          <div className="flex items-center gap-2 text-sm text-muted-foreground">
            <Keyboard className="h-4 w-4" />
            {capturing ? t('captures.chord.capturing') : t('captures.chord.pressShortcut')}
          </div>
          <div className="flex min-h-8 flex-wrap items-center justify-center gap-2" data-testid="chord-keys">
            {shown.length === 0 ? (
              <span className="text-sm italic text-muted-foreground">{t('captures.chord.noKeys')}</span>
            ) : (
              shown.map((k) => <ChordKeyBadge key={k} name={k} size="lg" />)
            )}
          </div>
          <p className={cn('min-h-5 text-sm text-destructive', !refused && 'invisible')}>
            {refused ? t('captures.chord.unsupported', { key: refused }) : ''}
          </p>
        </div>
        <DialogFooter>
          <Button variant="outline" onClick={onCancel}>
            {t('common.cancel')}
          </Button>
          <Button onClick={() => onSave(capture.candidate)} disabled={capture.candidate.length === 0}>
            {t('common.save')}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
