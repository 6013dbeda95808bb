import { cn } from '@/lib/utils';
import { useControlLabel } from './control-label';

export interface ToggleProps {
  checked: boolean;
  onCheckedChange: (checked: boolean) => void;
  disabled?: boolean;
  className?: string;
  id?: string;
  'aria-label'?: string;
}

export function Toggle({ checked, onCheckedChange, disabled = false, className, ...rest }: ToggleProps) {
  const { labelId, descriptionId } = useControlLabel();
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-labelledby={rest['aria-label'] ? undefined : labelId}
      aria-describedby={descriptionId}
      disabled={disabled}
      onClick={() => {
        if (!disabled) onCheckedChange(!checked);
      }}
      className={cn(
        'relative inline-flex h-5 w-9 shrink-0 items-center rounded-full transition-colors disabled:cursor-not-allowed disabled:opacity-50',
        checked ? 'bg-accent' : 'bg-muted-foreground/25',
        className,
      )}
      {...rest}
    >
      <span
        className={cn(
          'absolute top-0.5 h-4 w-4 rounded-full bg-white shadow transition-[left]',
          checked ? 'left-[18px]' : 'left-0.5',
        )}
      />
    </button>
  );
}
