import { useMutation, useQuery } from '@tanstack/react-query';
import { Loader2, MessageSquareText, PenLine, Sparkles, Theater } from 'lucide-react';
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { useWatch, type Control } from 'react-hook-form';
import { useTranslation } from 'react-i18next';
import { useLocation } from 'react-router';
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from '@/components/ui/select';
import { Tooltip, TooltipContent, TooltipProvider, TooltipTrigger } from '@/components/ui/tooltip';
import { toast } from '@/hooks/use-toast';
import { apiClient } from '@/lib/api/client';
import { MODEL_OPTIONS, chooseModelOption, getLanguageOptions, modelOptionValue, repairModelChoice } from '@/lib/engines';
import { generateBoxPresetsQuery, generationSettingsQuery, profileQuery, profilesQuery } from '@/lib/query';
import { cn } from '@/lib/utils';
import { useGenerationStore } from '@/stores/generationStore';
import { useUIStore } from '@/stores/uiStore';
import { useGenerationForm } from '../hooks/useGenerationForm';
import { EFFECTS_NONE, EFFECTS_PROFILE, chosenEffectsChain, followProfile, type GenerationFormValues } from '../request';
import { ParalinguisticInput } from './ParalinguisticInput';

/** The story the box generates for, given by the Stories screen. */
export interface GenerateBoxStory {
  id: string;
  name: string;
  /** Distance of the box from the window bottom while the story's track editor is shown. */
  bottomPx?: number;
}

interface Props {
  isPlayerOpen?: boolean;
  showVoiceSelector?: boolean;
  story?: GenerateBoxStory | null;
}

function RoundButton({
  label,
  tooltip,
  children,
  className,
  ...props
}: { label: string; tooltip: string; children: ReactNode } & React.ButtonHTMLAttributes<HTMLButtonElement>) {
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <button
          type="button"
          aria-label={label}
          // A press leaves the focus in the text field: what is typed on, before the press is handled or after it,
          // goes on into the field, never to the button (where a space would press it again).
          onMouseDown={(e) => e.preventDefault()}
          className={cn(
            'inline-flex h-10 w-10 shrink-0 items-center justify-center rounded-full border bg-background transition-colors hover:bg-muted disabled:pointer-events-none disabled:opacity-50 aria-pressed:bg-accent aria-pressed:text-accent-foreground',
            className,
          )}
          {...props}
        >
          {children}
        </button>
      </TooltipTrigger>
      <TooltipContent side="top">{tooltip}</TooltipContent>
    </Tooltip>
  );
}

/**
 * The tag editor bound to the form's text. Only it follows the text as it is typed: the box around it, with its
 * pickers and tooltips, is not drawn again for a keystroke.
 */
function TagTextField({
  control,
  ...props
}: { control: Control<GenerationFormValues> } & Omit<React.ComponentProps<typeof ParalinguisticInput>, 'value'>) {
  const text = useWatch({ control, name: 'text' });
  return <ParalinguisticInput value={text} {...props} />;
}

const insideFloatingContent = (target: EventTarget | null) =>
  target instanceof Element &&
  !!target.closest('[role="listbox"], [data-radix-popper-content-wrapper], [data-radix-select-viewport]');

/** The text box that floats over the Generate and Stories screens and sends a generation. */
export function FloatingGenerateBox({ isPlayerOpen = false, showVoiceSelector = false, story = null }: Props) {
  const { t } = useTranslation();
  const { pathname } = useLocation();
  const onStories = pathname === '/stories';
  const selectedProfileId = useUIStore((s) => s.selectedProfileId);
  const setSelectedProfileId = useUIStore((s) => s.setSelectedProfileId);
  const setSelectedEngine = useUIStore((s) => s.setSelectedEngine);
  const profiles = useQuery(profilesQuery());
  const profile = useQuery(profileQuery(selectedProfileId));
  const presets = useQuery(generateBoxPresetsQuery());
  useQuery(generationSettingsQuery());

  const [expanded, setExpanded] = useState(false);
  const [showInstruct, setShowInstruct] = useState(false);
  const [effects, setEffects] = useState<string>(EFFECTS_NONE);
  const box = useRef<HTMLDivElement>(null);
  const textArea = useRef<HTMLTextAreaElement>(null);

  const { form, handleSubmit, isPending } = useGenerationForm({
    getEffectsChain: () => chosenEffectsChain(effects, profile.data, presets.data),
    onSuccess: (id) => {
      // Text typed while the request ran stays, and so does the room to go on typing it.
      if (!form.getValues('text')) setExpanded(false);
      if (onStories && story) useGenerationStore.getState().addPendingStoryAdd(id, story.id);
    },
  });
  const engine = form.watch('engine') || 'qwen';
  const modelSize = form.watch('modelSize');
  const language = form.watch('language');
  const personality = form.watch('personality');

  // The first voice is chosen when none is.
  useEffect(() => {
    if (!selectedProfileId && profiles.data && profiles.data.length > 0) setSelectedProfileId(profiles.data[0].id);
  }, [selectedProfileId, profiles.data, setSelectedProfileId]);

  // The form follows the selected voice each time its record or the preset list (re)loads.
  useEffect(() => {
    if (!profile.data) return;
    const follow = followProfile(profile.data, form.getValues('engine') || 'qwen', presets.data);
    if (follow.language) form.setValue('language', follow.language);
    if (follow.engine) form.setValue('engine', follow.engine as never);
    if (follow.effects !== undefined) setEffects(follow.effects);
    if (follow.personalityOff) form.setValue('personality', false);
  }, [profile.data, presets.data, form]);

  useEffect(() => {
    if (engine) setSelectedEngine(engine);
  }, [engine, setSelectedEngine]);

  const applyOption = useCallback(
    (value: string) => {
      const next = chooseModelOption(value, form.getValues('language'));
      form.setValue('engine', next.engine as never);
      form.setValue('modelSize', next.modelSize as never);
      form.setValue('language', next.language);
    },
    [form],
  );

  // A state that names none of the ten options is put right at once.
  const pickerValue = modelOptionValue(engine, modelSize);
  useEffect(() => {
    const repaired = repairModelChoice({ engine, modelSize, language });
    if (repaired.engine !== engine || repaired.modelSize !== modelSize) applyOption(MODEL_OPTIONS[0].value);
  }, [engine, modelSize, language, applyOption]);

  // Outside presses collapse the box; the pickers' floating lists count as inside.
  useEffect(() => {
    const onDown = (event: MouseEvent) => {
      if (box.current?.contains(event.target as Node) || insideFloatingContent(event.target)) return;
      setExpanded(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, []);

  // The plain field grows with its text between 100 and 300 px while expanded. Its height is let loose to be
  // measured only when it may shrink (it was just expanded, or text went away); text added to it can only grow it,
  // which the overflow shows. Its style is written only when the height changes, so that a keystroke costs about
  // what it costs a bare text area (observers of the page's attributes see nothing of it).
  const typedLength = useRef(0);
  const fit = useCallback(
    (typed = false) => {
      const el = textArea.current;
      if (!el) return;
      if (!expanded) return;
      const shorter = el.value.length < typedLength.current;
      typedLength.current = el.value.length;
      let content = el.scrollHeight;
      if (!typed || shorter) {
        const before = el.style.height;
        el.style.height = 'auto';
        content = el.scrollHeight;
        el.style.height = before;
      } else if (content <= el.clientHeight) {
        return;
      }
      const height = `${Math.min(300, Math.max(100, content))}px`;
      if (el.style.height !== height) el.style.height = height;
      const overflow = content > 300 ? 'auto' : 'hidden';
      if (el.style.overflowY !== overflow) el.style.overflowY = overflow;
    },
    [expanded],
  );
  useLayoutEffect(() => {
    fit();
    const later = setTimeout(() => {
      if (expanded) fit();
      else if (textArea.current) {
        textArea.current.style.height = '32px';
        textArea.current.style.overflowY = 'hidden';
      }
    }, 200);
    return () => clearTimeout(later);
  }, [expanded, fit]);

  const compose = useMutation({
    mutationFn: async () => {
      if (!selectedProfileId) throw new Error('No profile selected');
      return apiClient.composeWithPersonality(selectedProfileId);
    },
    onSuccess: (answer) => {
      form.setValue('text', answer.text, { shouldDirty: true });
      setExpanded(true);
    },
    onError: (error) =>
      toast({
        title: t('generation.compose.failedTitle'),
        description: (error instanceof Error && error.message) || t('generation.compose.failedDescription'),
        variant: 'destructive',
      }),
  });

  const hasProfile = !!selectedProfileId;
  const hasPersonality = !!profile.data?.personality?.trim();
  const isTurbo = engine === 'chatterbox_turbo';
  const isCustomVoice = engine === 'qwen_custom_voice';
  const profileName = profile.data?.name ?? '';
  const plainPlaceholder =
    onStories && story
      ? t('generation.placeholder.story', { name: story.name })
      : hasProfile
        ? t('generation.placeholder.profile', { name: profileName })
        : t('generation.placeholder.selectVoice');
  const tagPlaceholder =
    onStories && story
      ? t('generation.placeholder.storyWithEffects', { name: story.name })
      : hasProfile
        ? t('generation.placeholder.effectsHint')
        : t('generation.placeholder.selectVoice');
  const profileChain = profile.data?.effects_chain ?? [];
  // An empty text is refused with a word, not silently: the schema carries no text of its own for it.
  const textError = form.formState.errors.text
    ? form.formState.errors.text.message || t('screens.generate.textRequired')
    : undefined;

  const bottom = onStories && story?.bottomPx !== undefined ? `${story.bottomPx + 24}px` : isPlayerOpen ? 'calc(7rem + 1.5rem)' : '1.5rem';
  // How much of the window's bottom the box covers, for lists that must scroll clear of it; it grows with the
  // expanded text field and the wrapped pickers of a narrow window.
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const root = document.documentElement;
    // A new value on the root styles the whole page again: written only when it changes.
    const publish = () => {
      const space = `${Math.max(0, Math.ceil(window.innerHeight - el.getBoundingClientRect().top) + 16)}px`;
      if (root.style.getPropertyValue('--generate-box-space') !== space) root.style.setProperty('--generate-box-space', space);
    };
    publish();
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(publish);
    observer?.observe(el);
    window.addEventListener('resize', publish);
    return () => {
      observer?.disconnect();
      window.removeEventListener('resize', publish);
      root.style.removeProperty('--generate-box-space');
    };
  }, [bottom]);
  const textField = form.register('text', { onChange: () => fit(true) });
  const submit = form.handleSubmit((values) => handleSubmit(values, selectedProfileId));

  return (
    <TooltipProvider delayDuration={300}>
      <div
        ref={box}
        data-testid="generate-box"
        data-toast-clear
        data-expanded={expanded}
        className={cn(
          'fixed z-30 rounded-2xl border bg-background/90 p-3 shadow-lg backdrop-blur',
          onStories ? 'left-[calc(5rem+2rem+240px+1.5rem)] right-8 lg:left-[calc(5rem+360px+1.5rem)]' : 'left-[calc(5rem+2rem)] right-8 lg:w-[calc((100%-5rem-4rem)/2-1rem)] lg:right-auto',
        )}
        style={{ bottom }}
      >
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void submit();
          }}
        >
          <div className="flex items-start gap-2">
            <div className="min-w-0 flex-1">
              <div className="overflow-hidden transition-[height] duration-150">
                {isTurbo ? (
                  <TagTextField
                    control={form.control}
                    onChange={(v) => form.setValue('text', v, { shouldDirty: true, shouldValidate: form.formState.isSubmitted })}
                    placeholder={tagPlaceholder}
                    placeholderOneLine={!expanded}
                    disabled={!hasProfile}
                    onClick={() => setExpanded(true)}
                    onFocus={() => setExpanded(true)}
                    style={{ minHeight: expanded ? 100 : 32, maxHeight: expanded ? 300 : 32, overflowY: expanded ? 'auto' : 'hidden' }}
                  />
                ) : (
                  <textarea
                    {...textField}
                    ref={(el) => {
                      textField.ref(el);
                      textArea.current = el;
                    }}
                    aria-label={plainPlaceholder}
                    placeholder={plainPlaceholder}
                    disabled={!hasProfile}
                    onClick={() => setExpanded(true)}
                    onFocus={() => setExpanded(true)}
                    className={cn(
                      'block h-8 w-full resize-none rounded-md bg-transparent px-3 py-1.5 text-sm outline-none placeholder:text-muted-foreground disabled:opacity-50',
                      // Folded to one line, a long voice or story name ends in an ellipsis rather than a cut second line.
                      !expanded && 'placeholder:truncate',
                    )}
                  />
                )}
              </div>
              {textError && (
                <p className="mt-1 text-xs text-destructive" role="alert" data-testid="generate-text-error">
                  {textError}
                </p>
              )}
            </div>
            {hasPersonality && (
              <>
                <RoundButton
                  label={t('generation.compose.ariaLabel')}
                  tooltip={t('generation.compose.tooltip')}
                  disabled={compose.isPending || !hasProfile}
                  onClick={() => compose.mutate()}
                >
                  {compose.isPending ? <Loader2 className="h-4 w-4 animate-spin" /> : <PenLine className="h-4 w-4" />}
                </RoundButton>
                <RoundButton
                  label={t(personality ? 'generation.persona.ariaLabelActive' : 'generation.persona.ariaLabelInactive')}
                  tooltip={t(personality ? 'generation.persona.tooltipActive' : 'generation.persona.tooltipInactive')}
                  aria-pressed={!!personality}
                  onClick={() => form.setValue('personality', !personality)}
                >
                  <Theater className="h-4 w-4" />
                </RoundButton>
              </>
            )}
            {isCustomVoice && expanded && (
              <RoundButton
                label={t(showInstruct ? 'generation.instruct.hide' : 'generation.instruct.show')}
                tooltip={t('generation.instruct.tooltip')}
                aria-pressed={showInstruct}
                onClick={() => setShowInstruct((v) => !v)}
              >
                <MessageSquareText className="h-4 w-4" />
              </RoundButton>
            )}
            <RoundButton
              type="submit"
              label={t(isPending ? 'generation.button.generating' : hasProfile ? 'generation.button.generate' : 'generation.button.selectFirst')}
              tooltip={t(isPending ? 'generation.button.generating' : hasProfile ? 'generation.button.generate' : 'generation.button.selectFirst')}
              disabled={isPending || !hasProfile}
              className="bg-accent text-accent-foreground hover:bg-accent/90"
            >
              {isPending ? <Loader2 className="h-4 w-4 animate-spin" /> : <Sparkles className="h-4 w-4" />}
            </RoundButton>
          </div>
          {isCustomVoice && showInstruct && (
            <textarea
              {...form.register('instruct')}
              maxLength={500}
              placeholder={t('generation.instruct.placeholder')}
              className="mt-2 block max-h-[160px] min-h-[60px] w-full resize-y rounded-md border bg-transparent px-3 py-2 text-sm outline-none"
            />
          )}
          {/* Over a story in a short window the box keeps to its text line until it is used, so that the clips
              between the story's title and its timeline stay in sight. */}
          <div className={cn('mt-2 flex flex-wrap gap-2', onStories && !expanded && '[@media(max-height:719px)]:hidden')}>
            {showVoiceSelector && (
              <Select value={selectedProfileId ?? undefined} onValueChange={(v) => setSelectedProfileId(v)}>
                <SelectTrigger className="h-8 w-auto min-w-32 text-xs" aria-label={t('generation.voiceSelector.placeholder')}>
                  <SelectValue placeholder={t('generation.voiceSelector.placeholder')} />
                </SelectTrigger>
                <SelectContent>
                  {(profiles.data ?? []).map((p) => (
                    <SelectItem key={p.id} value={p.id}>
                      {p.name}
                    </SelectItem>
                  ))}
                </SelectContent>
              </Select>
            )}
            <Select value={language} onValueChange={(v) => form.setValue('language', v)}>
              <SelectTrigger className="h-8 w-auto min-w-24 text-xs" aria-label={t('screens.generate.language')} data-testid="language-picker">
                <SelectValue />
              </SelectTrigger>
              <SelectContent>
                {getLanguageOptions(engine).map((o) => (
                  <SelectItem key={o.value} value={o.value}>
                    {o.label}
                  </SelectItem>
                ))}
              </SelectContent>
            </Select>
            <Select value={pickerValue} onValueChange={applyOption}>
              <SelectTrigger className="h-8 w-auto min-w-32 text-xs" aria-label={t('screens.generate.model')} data-testid="model-picker">
                <SelectValue />
              </SelectTrigger>
              <SelectContent>
                {MODEL_OPTIONS.map((o) => (
                  <SelectItem key={o.value} value={o.value}>
                    {o.label}
                  </SelectItem>
                ))}
              </SelectContent>
            </Select>
            <Select value={effects} onValueChange={setEffects}>
              <SelectTrigger className="h-8 w-auto min-w-28 text-xs" aria-label={t('screens.generate.effects')} data-testid="effects-picker">
                <SelectValue placeholder={t('generation.effects.none')} />
              </SelectTrigger>
              <SelectContent>
                <SelectItem value={EFFECTS_NONE}>{t('generation.effects.none')}</SelectItem>
                {profileChain.length > 0 && <SelectItem value={EFFECTS_PROFILE}>{t('generation.effects.profileDefault')}</SelectItem>}
                {(presets.data ?? []).map((p) => (
                  <SelectItem key={p.id} value={p.id}>
                    {p.name}
                  </SelectItem>
                ))}
              </SelectContent>
            </Select>
          </div>
        </form>
      </div>
    </TooltipProvider>
  );
}
