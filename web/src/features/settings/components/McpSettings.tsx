import { useQuery } from '@tanstack/react-query';
import { Check, Copy, Terminal, Trash2 } from 'lucide-react';
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { Trans, useTranslation } from 'react-i18next';
import { SettingRow, SettingsColumns, SettingsSection } from '@/components/settings';
import { Button } from '@/components/ui/button';
import { Input } from '@/components/ui/input';
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from '@/components/ui/select';
import { formatTimeAgo } from '@/lib/api/time';
import type { McpBinding, VoiceProfile } from '@/lib/api/types';
import { profilesQuery } from '@/lib/query/queries';
import { useCaptureSettings, useMcpBindings } from '@/lib/query/settings';
import { errorText, usePlatform } from '@/platform';
import { useServerStore } from '@/stores/serverStore';
import { mcpSnippets, shimPath } from '../lib/mcpSnippets';

const DEFAULT = '__default__';
const codeMark = { code: <code className="rounded bg-muted px-1 font-mono text-[0.9em]" /> };

export function McpSettings() {
  const { t } = useTranslation();
  const serverUrl = useServerStore((s) => s.serverUrl);
  const shim = useShimPath();
  const snippets = mcpSnippets(serverUrl, shim.path);
  const profiles = useQuery(profilesQuery()).data ?? [];
  return (
    <SettingsColumns aside={<McpAside />}>
      <SettingsSection title={t('settings.mcp.install.title')} description={t('settings.mcp.install.description')}>
        <div className="space-y-3 py-4">
          {(['http', 'claudeCode', 'stdio'] as const).map((k) => (
            <SnippetCard
              key={k}
              id={k}
              title={t(`settings.mcp.install.${k}.title`)}
              description={t(`settings.mcp.install.${k}.description`)}
              text={snippets[k]}
              problem={k === 'stdio' ? shim.problem : null}
            />
          ))}
        </div>
      </SettingsSection>
      <DefaultVoiceSection profiles={profiles} />
      <BindingsSection profiles={profiles} />
    </SettingsColumns>
  );
}

/**
 * In the app the stdio snippet names the shim this installation ships (beside the app's executable), as the shell
 * finds it; a plain browser tab can only guess from the machine's kind.
 */
function useShimPath(): { path: string; problem: string | null } {
  const platform = usePlatform();
  const native = platform.metadata.isNativeShell;
  const guess = shimPath(typeof navigator === 'undefined' ? undefined : navigator);
  const found = useQuery({
    queryKey: ['platform', 'mcp-shim-path'],
    queryFn: () => platform.shell.invoke<string>('get_mcp_shim_path'),
    enabled: native,
    staleTime: Infinity,
    retry: false,
  });
  if (!native) return { path: guess, problem: null };
  if (found.data) return { path: found.data, problem: null };
  if (found.error) return { path: guess, problem: errorText(found.error) };
  return { path: '', problem: null };
}

function SnippetCard({ id, title, description, text, problem }: {
  id: string;
  title: string;
  description: string;
  text: string;
  problem?: string | null;
}) {
  const { t } = useTranslation();
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      return;
    }
    setCopied(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), 1500);
  };
  return (
    <div className="rounded-lg border p-3" data-testid={`snippet-${id}`}>
      <div className="mb-2 flex items-start justify-between gap-3">
        <div>
          <div className="text-sm font-medium">{title}</div>
          <div className="text-xs text-muted-foreground">{description}</div>
        </div>
        <Button size="sm" variant="outline" onClick={() => void copy()}>
          {copied ? <Check /> : <Copy />}
          {copied ? t('settings.mcp.install.copied') : t('settings.mcp.install.copy')}
        </Button>
      </div>
      <pre className="whitespace-pre-wrap break-all rounded bg-muted p-2 font-mono text-[11px]">{text}</pre>
      {problem && (
        <p className="mt-2 text-xs text-destructive" data-testid="shim-problem">
          {t('screens.mcp.shimMissing', { error: problem })}
        </p>
      )}
    </div>
  );
}

/** A voice picker whose first entry stands for "no voice of its own" (null). */
function VoiceSelect({
  id,
  value,
  onChange,
  profiles,
  noneLabel,
  ariaLabel,
  className,
}: {
  id?: string;
  value: string | null;
  onChange: (profileId: string | null) => void;
  profiles: VoiceProfile[];
  noneLabel: string;
  ariaLabel?: string;
  className: string;
}) {
  return (
    <Select value={value ?? DEFAULT} onValueChange={(v) => onChange(v === DEFAULT ? null : v)}>
      <SelectTrigger id={id} className={className} aria-label={ariaLabel}>
        <SelectValue />
      </SelectTrigger>
      <SelectContent>
        <SelectItem value={DEFAULT}>{noneLabel}</SelectItem>
        {profiles.map((p) => (
          <SelectItem key={p.id} value={p.id}>
            {p.name}
          </SelectItem>
        ))}
      </SelectContent>
    </Select>
  );
}

function DefaultVoiceSection({ profiles }: { profiles: VoiceProfile[] }) {
  const { t } = useTranslation();
  const { settings, update } = useCaptureSettings();
  return (
    <SettingsSection title={t('settings.mcp.defaultVoice.title')} description={t('settings.mcp.defaultVoice.description')}>
      <SettingRow
        title={t('settings.mcp.defaultVoice.label')}
        description={t('settings.mcp.defaultVoice.labelHint')}
        htmlFor="mcp-default-voice"
        action={
          <VoiceSelect
            id="mcp-default-voice"
            className="w-[220px]"
            value={settings?.default_playback_voice_id ?? null}
            onChange={(v) => update({ default_playback_voice_id: v })}
            profiles={profiles}
            noneLabel={t('settings.mcp.defaultVoice.none')}
          />
        }
      />
    </SettingsSection>
  );
}

function BindingsSection({ profiles }: { profiles: VoiceProfile[] }) {
  const { t } = useTranslation();
  const { bindings, upsert, upsertAsync, remove } = useMcpBindings();
  return (
    <SettingsSection title={t('settings.mcp.bindings.title')} description={t('settings.mcp.bindings.description')}>
      {bindings.length === 0 ? (
        <p className="py-4 text-sm italic text-muted-foreground">
          <Trans i18nKey="settings.mcp.bindings.empty" components={codeMark} />
        </p>
      ) : (
        bindings.map((b) => (
          <BindingRow
            key={b.client_id}
            binding={b}
            profiles={profiles}
            onVoice={(profileId) => upsert({ client_id: b.client_id, label: b.label, profile_id: profileId })}
            onRemove={() => remove(b.client_id)}
          />
        ))
      )}
      <AddBindingForm profiles={profiles} add={upsertAsync} />
    </SettingsSection>
  );
}

function BindingRow({
  binding,
  profiles,
  onVoice,
  onRemove,
}: {
  binding: McpBinding;
  profiles: VoiceProfile[];
  onVoice: (profileId: string | null) => void;
  onRemove: () => void;
}) {
  const { t } = useTranslation();
  return (
    <div className="flex items-center gap-3 py-3" data-testid={`binding-${binding.client_id}`}>
      <div className="min-w-0 flex-1">
        <div className="truncate text-sm font-semibold">{binding.label || binding.client_id}</div>
        <div className="truncate text-xs text-muted-foreground">
          <code className="font-mono">{binding.client_id}</code>
          {' · '}
          {binding.last_seen_at ? (
            <span title={t('settings.mcp.bindings.lastSeenTitle', { when: binding.last_seen_at })}>
              <Check className="mr-0.5 inline h-3 w-3 text-green-500" />
              {t('settings.mcp.bindings.lastSeen', { when: formatTimeAgo(binding.last_seen_at) })}
            </span>
          ) : (
            t('settings.mcp.bindings.neverConnected')
          )}
        </div>
      </div>
      <VoiceSelect
        className="w-[180px]"
        ariaLabel={binding.client_id}
        value={binding.profile_id}
        onChange={onVoice}
        profiles={profiles}
        noneLabel={t('settings.mcp.bindings.defaultOption')}
      />
      <Button
        variant="ghost"
        size="icon"
        aria-label={t('settings.mcp.bindings.removeAria', { client: binding.client_id })}
        onClick={onRemove}
      >
        <Trash2 />
      </Button>
    </div>
  );
}

function AddBindingForm({
  profiles,
  add,
}: {
  profiles: VoiceProfile[];
  add: (b: { client_id: string; label: string | null; profile_id: string | null }) => Promise<void>;
}) {
  const { t } = useTranslation();
  const [clientId, setClientId] = useState('');
  const [label, setLabel] = useState('');
  const [voice, setVoice] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const id = clientId.trim();
    if (!id || adding) return;
    setAdding(true);
    try {
      await add({ client_id: id, label: label.trim() || null, profile_id: voice });
      setClientId('');
      setLabel('');
      setVoice(null);
    } catch {
      // The inputs stay as typed so the user can try again.
    } finally {
      setAdding(false);
    }
  };
  return (
    <form onSubmit={submit} className="space-y-2 py-4" aria-label={t('settings.mcp.bindings.add.title')}>
      <div className="text-sm font-medium">{t('settings.mcp.bindings.add.title')}</div>
      <div className="flex flex-wrap items-center gap-2">
        <Input
          value={clientId}
          onChange={(e) => setClientId(e.target.value)}
          placeholder={t('settings.mcp.bindings.add.clientIdPlaceholder')}
          className="w-48 font-mono text-sm"
        />
        <Input
          value={label}
          onChange={(e) => setLabel(e.target.value)}
          placeholder={t('settings.mcp.bindings.add.labelPlaceholder')}
          className="w-40"
        />
        <VoiceSelect
          className="min-w-[140px] w-auto"
          ariaLabel={t('settings.mcp.defaultVoice.label')}
          value={voice}
          onChange={setVoice}
          profiles={profiles}
          noneLabel={t('settings.mcp.bindings.defaultOption')}
        />
        <Button type="submit" size="sm" disabled={!clientId.trim() || adding}>
          {t('settings.mcp.bindings.add.action')}
        </Button>
      </div>
    </form>
  );
}

function McpAside() {
  const { t } = useTranslation();
  const tools = [
    ['quillmar.speak', 'speak'],
    ['quillmar.transcribe', 'transcribe'],
    ['quillmar.list_captures', 'listCaptures'],
    ['quillmar.list_profiles', 'listProfiles'],
  ] as const;
  return (
    <>
      <div className="space-y-2">
        <h3 className="text-sm font-semibold">{t('settings.mcp.sidebar.aboutTitle')}</h3>
        <p className="text-sm text-muted-foreground">{t('settings.mcp.sidebar.aboutBody')}</p>
      </div>
      <div className="space-y-2">
        <h3 className="text-sm font-semibold">{t('settings.mcp.sidebar.toolsTitle')}</h3>
        <ul className="space-y-2">
          {tools.map(([name, key]) => (
            <li key={name}>
              <code className="font-mono text-xs">{name}</code>
              <div className="text-xs text-muted-foreground">{t(`settings.mcp.sidebar.tools.${key}`)}</div>
            </li>
          ))}
        </ul>
      </div>
      <p className="flex items-start gap-2 text-xs text-muted-foreground">
        <Terminal className="mt-0.5 h-3.5 w-3.5 shrink-0" />
        <span>
          <Trans i18nKey="settings.mcp.sidebar.postSpeak" components={codeMark} />
        </span>
      </p>
    </>
  );
}
