import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import '@/lib/i18n';
import { ConfirmDeleteDialog } from './confirm-delete-dialog';

function show(pending: boolean) {
  const onConfirm = vi.fn();
  const onOpenChange = vi.fn();
  render(
    <ConfirmDeleteDialog
      open
      onOpenChange={onOpenChange}
      title="Delete sample"
      description="This cannot be undone."
      pending={pending}
      pendingLabel="Deleting..."
      onConfirm={onConfirm}
    />,
  );
  return { onConfirm, onOpenChange };
}

describe('ConfirmDeleteDialog', () => {
  it('confirms with the destructive button and cancels without deleting', async () => {
    const { onConfirm, onOpenChange } = show(false);
    expect(screen.getByRole('alertdialog', { name: 'Delete sample' })).toHaveAccessibleDescription('This cannot be undone.');
    await userEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(onConfirm).not.toHaveBeenCalled();
    expect(onOpenChange).toHaveBeenCalledWith(false);
    await userEvent.click(screen.getByRole('button', { name: 'Delete' }));
    expect(onConfirm).toHaveBeenCalledTimes(1);
  });

  it('while the deletion runs it shows its pending text and cannot be pressed again, nor cancelled', async () => {
    const { onConfirm, onOpenChange } = show(true);
    const button = screen.getByRole('button', { name: 'Deleting...' });
    expect(button).toBeDisabled();
    await userEvent.click(button);
    expect(onConfirm).not.toHaveBeenCalled();
    expect(screen.getByRole('button', { name: 'Cancel' })).toBeDisabled();
    expect(onOpenChange).not.toHaveBeenCalled();
  });
});
