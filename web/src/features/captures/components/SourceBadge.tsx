import { CircleDot, FileAudio, Mic } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { Badge } from '@/components/ui';

export function SourceBadge({ source }: { source: string }) {
  const { t } = useTranslation();
  const [Icon, key] =
    source === 'dictation'
      ? [Mic, 'captures.source.dictation']
      : source === 'recording'
        ? [CircleDot, 'captures.source.recording']
        : [FileAudio, 'captures.source.file'];
  return (
    <Badge variant="secondary" className="gap-1 px-2 py-0 text-[10px] font-medium">
      <Icon className="h-3 w-3" />
      {t(key)}
    </Badge>
  );
}
