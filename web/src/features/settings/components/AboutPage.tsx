import { Coffee, GitBranch } from 'lucide-react';
import { useEffect, useState, type ReactNode } from 'react';
import { Trans, useTranslation } from 'react-i18next';
import logo from '@/assets/quillmar-logo.png';
import { usePlatform } from '@/platform';
import {
  CREATOR_NAME,
  CREATOR_URL,
  LICENSE_URL,
  REPOSITORY_HOST,
  REPOSITORY_URL,
  SPONSORS,
  SUPPORT_URL,
} from '../lib/links';
import { ExternalLink } from './ExternalLink';

/** Each block rises into place a little after the one above it. */
function Rise({ step, children }: { step: number; children: ReactNode }) {
  return (
    <div className="animate-about-rise opacity-0" style={{ animationDelay: `${step * 80}ms` }}>
      {children}
    </div>
  );
}

export function AboutPage() {
  const { t } = useTranslation();
  const { metadata } = usePlatform();
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    void metadata.getVersion().then((v) => live && setVersion(v));
    return () => {
      live = false;
    };
  }, [metadata]);

  const linkButton =
    'inline-flex items-center gap-2 rounded-full border px-4 py-2 text-sm font-medium transition-colors hover:border-accent hover:text-accent';
  return (
    <div className="mx-auto flex max-w-[448px] flex-col items-center gap-5 py-6 text-center">
      <Rise step={0}>
        <img src={logo} alt="" className="h-20 w-20" />
      </Rise>
      <Rise step={1}>
        <h1 className="text-2xl font-bold">Quillmar</h1>
        <p className="h-5 text-sm text-muted-foreground" data-testid="about-version">
          {version !== null ? `v${version}` : ''}
        </p>
      </Rise>
      <Rise step={2}>
        <p className="text-sm text-muted-foreground">{t('settings.about.tagline')}</p>
      </Rise>
      <Rise step={3}>
        <p className="text-sm">
          {t('settings.about.createdBy')}{' '}
          <ExternalLink href={CREATOR_URL} className="font-medium text-accent hover:underline">
            {CREATOR_NAME}
          </ExternalLink>
        </p>
      </Rise>
      <Rise step={4}>
        <div className="flex flex-wrap justify-center gap-2">
          <ExternalLink href={SUPPORT_URL} className={linkButton}>
            <Coffee className="h-4 w-4" />
            {t('settings.about.buyCoffee')}
          </ExternalLink>
          <ExternalLink href={REPOSITORY_URL} className={linkButton}>
            <GitBranch className="h-4 w-4" />
            {REPOSITORY_HOST}
          </ExternalLink>
        </div>
      </Rise>
      {SPONSORS.length > 0 && (
        <Rise step={5}>
          <p className="mb-2 text-xs uppercase tracking-wide text-muted-foreground">Sponsored by</p>
          <div className="flex flex-wrap justify-center gap-4">
            {SPONSORS.map((s) => (
              <ExternalLink key={s.url} href={s.url} title={s.name}>
                <img src={s.logo} alt={s.name} className="h-8" />
              </ExternalLink>
            ))}
          </div>
        </Rise>
      )}
      <Rise step={6}>
        <p className="text-xs text-muted-foreground">
          <Trans
            i18nKey="settings.about.license"
            components={{ link: <ExternalLink href={LICENSE_URL} className="underline hover:text-accent" /> }}
          />
        </p>
      </Rise>
    </div>
  );
}
