import { useTranslation } from 'react-i18next';
import { Badge } from '@/components/ui/badge';
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from '@/components/ui/select';
import type { PresetVoice, VoiceProfile } from '@/lib/api/types';
import { cn } from '@/lib/utils';
import { BUILTIN_ENGINES } from '../lib/profileFormModel';

/** The engine select and voice grid of a new profile made from a built-in voice. */
export function BuiltinVoicePicker({ engine, onEngineChange, voices, chosen, onChoose }: {
  engine: string;
  onEngineChange: (engine: string) => void;
  voices: PresetVoice[];
  chosen: string | null;
  onChoose: (voice: PresetVoice) => void;
}) {
  const { t } = useTranslation();
  return (
    <div className="flex flex-col gap-3">
      <p className="text-sm text-muted-foreground">{t('profileForm.builtin.hint')}</p>
      <label className="text-sm font-medium">{t('profileForm.fields.engine')}</label>
      <Select value={engine} onValueChange={onEngineChange}>
        <SelectTrigger aria-label={t('profileForm.fields.engine')}>
          <SelectValue />
        </SelectTrigger>
        <SelectContent>
          {BUILTIN_ENGINES.map((e) => (
            <SelectItem key={e.value} value={e.value}>
              {e.label}
            </SelectItem>
          ))}
        </SelectContent>
      </Select>
      <label className="text-sm font-medium">{t('profileForm.fields.voice')}</label>
      <div className="grid max-h-[340px] grid-cols-2 gap-2 overflow-y-auto" data-testid="preset-voices">
        {voices.map((voice) => (
          <button
            key={voice.voice_id}
            type="button"
            aria-pressed={chosen === voice.voice_id}
            className={cn('flex flex-col items-start gap-1 rounded-lg border p-2 text-left text-sm', chosen === voice.voice_id && 'border-primary bg-primary/10')}
            onClick={() => onChoose(voice)}
          >
            <span className="font-medium">{voice.name}</span>
            <span className="flex gap-1">
              {voice.gender && <Badge variant="outline">{voice.gender}</Badge>}
              {voice.language && <Badge variant="outline">{voice.language}</Badge>}
            </span>
          </button>
        ))}
      </div>
    </div>
  );
}

/** What an edited built-in profile speaks with; it cannot be changed. */
export function PresetVoiceCard({ profile, preset }: { profile: VoiceProfile; preset: PresetVoice | undefined }) {
  const { t } = useTranslation();
  return (
    <div className="flex flex-col gap-2 rounded-lg border p-4">
      <Badge className="w-fit">{t('profileForm.builtin.badge')}</Badge>
      <p className="font-medium">{preset?.name ?? profile.preset_voice_id}</p>
      <div className="flex gap-1">
        <Badge variant="secondary">{profile.preset_engine}</Badge>
        {preset?.gender && <Badge variant="outline">{preset.gender}</Badge>}
        {preset?.language && <Badge variant="outline">{preset.language}</Badge>}
      </div>
      <p className="text-sm text-muted-foreground">{t('profileForm.builtin.note')}</p>
    </div>
  );
}
