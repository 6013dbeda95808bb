// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { MAX_LOG_ENTRIES, useServerLogStore } from './serverLogStore';

describe('server log store', () => {
  it('keeps the newest 2,000 lines and numbers them across clears', () => {
    const { addEntry, clear } = useServerLogStore.getState();
    clear();
    for (let i = 0; i < MAX_LOG_ENTRIES + 5; i++) addEntry({ stream: 'stdout', line: `l${i}` });
    const entries = useServerLogStore.getState().entries;
    expect(entries).toHaveLength(MAX_LOG_ENTRIES);
    expect(entries[0].line).toBe('l5');
    expect(entries[entries.length - 1].id - entries[0].id).toBe(MAX_LOG_ENTRIES - 1);
    const last = entries[entries.length - 1].id;
    clear();
    addEntry({ stream: 'stderr', line: 'after' });
    expect(useServerLogStore.getState().entries.map((e) => [e.id, e.stream, e.line])).toEqual([[last + 1, 'stderr', 'after']]);
  });
});
