import type { en } from './en';
import type { Translations } from './shape';

export const zhTW: Translations<typeof en> = {
  common: {
    cancel: 'Cancel', save: 'Save', delete: 'Delete', edit: 'Edit', close: 'Close', confirm: 'Confirm',
    loading: 'Loading…', error: 'Error', unknown: 'Unknown', unknownError: 'Unknown error',
  },
  nav: {
    generate: 'Generate', stories: 'Stories', captures: 'Captures', voices: 'Voices', effects: 'Effects',
    audio: 'Audio', models: 'Models', settings: 'Settings', updateBadge: 'Update',
  },
  main: {
    importVoice: 'Import Voice', createVoice: 'Create Voice',
    import: { invalidTitle: '', invalidDescription: '', successTitle: '', successDescription: '', failedTitle: '', dialogTitle: '', dialogDescription: '', importing: '', action: '' },
  },
  settings: { tabs: { general: '', generation: '', captures: '', mcp: '', gpu: '', logs: '', changelog: '', about: '' } },
};
