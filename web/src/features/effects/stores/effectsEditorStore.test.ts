// @vitest-environment node
import { beforeEach, describe, expect, it } from 'vitest';
import { useEffectsEditorStore } from './effectsEditorStore';

const store = () => useEffectsEditorStore.getState();
const gain = { type: 'gain', enabled: true, params: { gain_db: -6 } };

describe('effects editor store', () => {
  beforeEach(() => useEffectsEditorStore.setState({ selectedPresetId: null, workingChain: [], isCreatingNew: false }));

  it('starts with nothing chosen, nothing being made and an empty chain', () => {
    expect(store()).toMatchObject({ selectedPresetId: null, isCreatingNew: false, workingChain: [] });
  });

  it('choosing a preset ends an unsaved new one', () => {
    store().setIsCreatingNew(true);
    store().setSelectedPresetId('p1');
    expect(store()).toMatchObject({ selectedPresetId: 'p1', isCreatingNew: false });
  });

  it('starting a new preset leaves the chosen one; ending it does not bring that one back', () => {
    store().setSelectedPresetId('p1');
    store().setIsCreatingNew(true);
    expect(store()).toMatchObject({ selectedPresetId: null, isCreatingNew: true });
    store().setIsCreatingNew(false);
    expect(store()).toMatchObject({ selectedPresetId: null, isCreatingNew: false });
  });

  it('ending creation keeps a selection made meanwhile, and neither flag touches the chain', () => {
    store().setWorkingChain([gain]);
    store().setSelectedPresetId('p2');
    store().setIsCreatingNew(false);
    expect(store()).toMatchObject({ selectedPresetId: 'p2', isCreatingNew: false, workingChain: [gain] });
    store().setIsCreatingNew(true);
    expect(store().workingChain).toEqual([gain]);
  });

  it('clearing the selection is allowed (after a delete)', () => {
    store().setSelectedPresetId('p1');
    store().setSelectedPresetId(null);
    expect(store().selectedPresetId).toBeNull();
  });
});
