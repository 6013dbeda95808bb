import type { AudioChannel } from '@/lib/api/types';

/**
 * The devices a voice's audio goes to, or null to play in the window: only inside the shell, once the voice's
 * links and the channel list are known, and when a linked channel other than the default one names a device.
 * Then every device of every linked channel counts, in channel order (the default channel's too).
 */
export function outputDeviceIds(
  isNativeShell: boolean,
  channelIds: string[] | undefined,
  channels: AudioChannel[] | undefined,
): string[] | null {
  if (!isNativeShell || !channelIds || !channels) return null;
  const linked = channels.filter((c) => channelIds.includes(c.id));
  if (!linked.some((c) => !c.is_default && c.device_ids.length > 0)) return null;
  return linked.flatMap((c) => c.device_ids);
}
