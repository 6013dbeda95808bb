import { useEffect, useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '@/components/ui/button';
import { Input } from '@/components/ui/input';
import { toast } from '@/hooks/use-toast';
import { useServerStore } from '@/stores/serverStore';
import { checkServerUrl } from '../lib/serverUrl';

export const SERVER_URL_FIELD_ID = 'settings-server-url';

export function ServerUrlForm() {
  const { t } = useTranslation();
  const serverUrl = useServerStore((s) => s.serverUrl);
  const setServerUrl = useServerStore((s) => s.setServerUrl);
  const [text, setText] = useState(serverUrl);
  const [baseline, setBaseline] = useState(serverUrl);
  // The reason, not the message, is kept: the message follows the interface language by itself.
  const [problem, setProblem] = useState<'invalid' | 'scheme' | null>(null);

  useEffect(() => {
    setText(serverUrl);
    setBaseline(serverUrl);
    setProblem(null);
  }, [serverUrl]);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    const check = checkServerUrl(text);
    if (!check.ok) {
      setProblem(check.reason);
      return;
    }
    setProblem(null);
    setServerUrl(check.url);
    setText(check.url);
    setBaseline(check.url);
    toast({
      title: t('settings.general.serverUrl.updatedTitle'),
      description: t('settings.general.serverUrl.updatedDescription', { url: check.url }),
    });
  };

  const onChange = (value: string) => {
    setText(value);
    // Once a message shows, it follows the typing so it disappears as soon as the address is fixed.
    if (problem) {
      const check = checkServerUrl(value);
      setProblem(check.ok ? null : check.reason);
    }
  };

  return (
    <form onSubmit={submit} className="space-y-1.5" noValidate>
      <div className="flex items-center gap-2">
        <Input
          id={SERVER_URL_FIELD_ID}
          value={text}
          onChange={(e) => onChange(e.target.value)}
          placeholder="http://127.0.0.1:17493"
          aria-invalid={problem !== null}
          aria-describedby={problem ? `${SERVER_URL_FIELD_ID}-error` : undefined}
          className="font-mono text-sm"
          spellCheck={false}
          autoComplete="off"
        />
        {text !== baseline && (
          <Button type="submit" size="sm">
            {t('common.save')}
          </Button>
        )}
      </div>
      {problem && (
        <p id={`${SERVER_URL_FIELD_ID}-error`} role="alert" className="text-xs text-destructive">
          {problem === 'scheme'
            ? t('settings.general.serverUrl.schemeRequired')
            : t('settings.general.serverUrl.invalidUrl')}
        </p>
      )}
    </form>
  );
}
