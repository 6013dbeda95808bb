import {
  forwardRef,
  useEffect,
  useImperativeHandle,
  useLayoutEffect,
  useRef,
  useState,
  type CSSProperties,
  type KeyboardEvent,
} from 'react';
import { createPortal } from 'react-dom';
import { cn } from '@/lib/utils';
import { badgeMarkup, matchingTags, readTaggedText, renderTaggedText } from '../tags';

export interface ParalinguisticInputHandle {
  focus: () => void;
  element: HTMLDivElement | null;
}

interface Props {
  value: string;
  onChange: (text: string) => void;
  placeholder?: string;
  /** The placeholder on one line, ending in an ellipsis where it is too long (the field folded to one line). */
  placeholderOneLine?: boolean;
  disabled?: boolean;
  className?: string;
  style?: CSSProperties;
  onClick?: () => void;
  onFocus?: () => void;
}

interface MenuState {
  query: string;
  highlighted: number;
  range: Range;
  left: number;
  bottom: number;
}

/** The run of non-blank characters right before the caret, when the caret is in a text node. */
function wordBeforeCaret(): { word: string; range: Range; rect: DOMRect } | null {
  const selection = window.getSelection();
  if (!selection || selection.rangeCount === 0) return null;
  const caret = selection.getRangeAt(0);
  const node = caret.startContainer;
  if (node.nodeType !== Node.TEXT_NODE) return null;
  const text = node.textContent ?? '';
  let start = caret.startOffset;
  while (start > 0 && !/[\s\u00A0]/.test(text[start - 1])) start--;
  const range = document.createRange();
  range.setStart(node, start);
  range.setEnd(node, caret.startOffset);
  const rect = caret.getBoundingClientRect?.() ?? new DOMRect();
  return { word: text.slice(start, caret.startOffset).replace(/\u200B/g, ''), range, rect };
}

function insertHtmlAtSelection(html: string) {
  const selection = window.getSelection();
  if (!selection || selection.rangeCount === 0) return;
  const range = selection.getRangeAt(0);
  range.deleteContents();
  const fragment = range.createContextualFragment(html);
  const last = fragment.lastChild;
  range.insertNode(fragment);
  if (last) {
    const after = document.createRange();
    after.setStartAfter(last);
    after.collapse(true);
    selection.removeAllRanges();
    selection.addRange(after);
  }
}

/** Text field of the generate box for engines that speak sound tags: tags show as badges, "/" offers them. */
export const ParalinguisticInput = forwardRef<ParalinguisticInputHandle, Props>(function ParalinguisticInput(
  { value, onChange, placeholder, placeholderOneLine = false, disabled = false, className, style, onClick, onFocus },
  ref,
) {
  const editor = useRef<HTMLDivElement>(null);
  const lastText = useRef<string | null>(null);
  const composing = useRef(false);
  const [menu, setMenu] = useState<MenuState | null>(null);

  useImperativeHandle(ref, () => ({
    focus: () => editor.current?.focus(),
    get element() {
      return editor.current;
    },
  }));

  // Only a value that did not come from the editor itself re-renders it, so the caret stays put while typing.
  useLayoutEffect(() => {
    const el = editor.current;
    if (!el || value === lastText.current) return;
    el.innerHTML = value ? renderTaggedText(value) : '';
    lastText.current = value;
  }, [value]);

  const report = () => {
    const el = editor.current;
    if (!el) return;
    const text = readTaggedText(el);
    lastText.current = text;
    onChange(text);
  };

  const entries = menu ? matchingTags(menu.query) : [];

  const handleInput = () => {
    if (composing.current) return;
    const word = wordBeforeCaret();
    if (word && word.word.startsWith('/')) {
      setMenu({
        query: word.word.slice(1),
        highlighted: 0,
        range: word.range,
        left: word.rect.left,
        bottom: window.innerHeight - word.rect.top + 4,
      });
    } else {
      setMenu(null);
    }
    report();
  };

  const insertTag = (tag: string) => {
    const el = editor.current;
    if (!el || !menu) return;
    menu.range.deleteContents();
    const selection = window.getSelection();
    selection?.removeAllRanges();
    const at = document.createRange();
    at.setStart(menu.range.startContainer, menu.range.startOffset);
    at.collapse(true);
    selection?.addRange(at);
    insertHtmlAtSelection(badgeMarkup(tag));
    setMenu(null);
    report();
    el.focus();
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (menu && entries.length === 0) {
      if (event.key === 'Escape') {
        event.preventDefault();
        setMenu(null);
      }
    } else if (menu) {
      const n = entries.length;
      if (event.key === 'ArrowDown') {
        event.preventDefault();
        setMenu({ ...menu, highlighted: (menu.highlighted + 1) % n });
        return;
      }
      if (event.key === 'ArrowUp') {
        event.preventDefault();
        setMenu({ ...menu, highlighted: (menu.highlighted - 1 + n) % n });
        return;
      }
      if (event.key === 'Enter' || event.key === 'Tab') {
        event.preventDefault();
        insertTag(entries[menu.highlighted].tag);
        return;
      }
      if (event.key === 'Escape') {
        event.preventDefault();
        setMenu(null);
        return;
      }
    }
    // A typed line break must read back as a line feed; the web view's own Enter makes block elements.
    if (event.key === 'Enter' && !event.nativeEvent.isComposing && !composing.current) {
      event.preventDefault();
      document.execCommand('insertLineBreak');
      report();
    }
  };

  const onPaste = (event: React.ClipboardEvent<HTMLDivElement>) => {
    event.preventDefault();
    const text = event.clipboardData.getData('text/plain');
    if (text) insertHtmlAtSelection(renderTaggedText(text));
    report();
  };

  useEffect(() => {
    if (disabled) setMenu(null);
  }, [disabled]);

  const empty = !value.trim();

  return (
    <div className="relative">
      <div
        ref={editor}
        role={disabled ? undefined : 'textbox'}
        aria-multiline="true"
        aria-placeholder={placeholder}
        aria-disabled={disabled || undefined}
        tabIndex={disabled ? -1 : 0}
        contentEditable={!disabled}
        suppressContentEditableWarning
        data-testid="tag-editor"
        className={cn(
          'w-full whitespace-pre-wrap break-words rounded-md bg-transparent px-3 py-1.5 text-sm outline-none',
          disabled && 'opacity-50',
          className,
        )}
        style={style}
        onInput={handleInput}
        onCompositionStart={() => {
          composing.current = true;
        }}
        onCompositionEnd={() => {
          composing.current = false;
          handleInput();
        }}
        onKeyDown={onKeyDown}
        onPaste={onPaste}
        onBlur={() => setMenu(null)}
        onClick={onClick}
        onFocus={onFocus}
      />
      {empty && placeholder && (
        <div
          className={cn('pointer-events-none absolute left-3 top-1.5 text-sm text-muted-foreground', placeholderOneLine && 'right-3 truncate')}
          aria-hidden
        >
          {placeholder}
        </div>
      )}
      {menu &&
        entries.length > 0 &&
        createPortal(
          <div
            role="listbox"
            data-testid="tag-menu"
            className="fixed z-[100] max-h-[280px] min-w-[200px] animate-in fade-in-0 slide-in-from-bottom-1 overflow-y-auto rounded-md border bg-popover p-1 text-popover-foreground shadow-md"
            style={{ left: menu.left, bottom: menu.bottom }}
          >
            {entries.map((entry, index) => (
              <div
                key={entry.tag}
                role="option"
                aria-selected={index === menu.highlighted}
                className={cn(
                  'flex cursor-default items-center gap-2 rounded px-2 py-1 text-sm',
                  index === menu.highlighted && 'bg-accent/20',
                )}
                onMouseDown={(e) => {
                  e.preventDefault();
                  insertTag(entry.tag);
                }}
                onMouseEnter={() => setMenu({ ...menu, highlighted: index })}
              >
                <span>{entry.emoji}</span>
                <span className="flex-1">{entry.label}</span>
                <span className="font-mono text-xs text-muted-foreground">{entry.tag}</span>
              </div>
            ))}
          </div>,
          document.body,
        )}
    </div>
  );
});
