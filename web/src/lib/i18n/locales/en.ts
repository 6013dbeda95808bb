export const en = {
  common: {
    cancel: 'Cancel', save: 'Save', delete: 'Delete', edit: 'Edit', close: 'Close', confirm: 'Confirm',
    loading: 'Loading…', error: 'Error', unknown: 'Unknown', unknownError: 'Unknown error',
  },
  nav: {
    generate: 'Generate', stories: 'Stories', captures: 'Captures', voices: 'Voices', effects: 'Effects',
    audio: 'Audio', models: 'Models', settings: 'Settings', updateBadge: 'Update',
  },
  main: {
    importVoice: 'Import Voice',
    createVoice: 'Create Voice',
    import: {
      invalidTitle: 'Invalid file type',
      invalidDescription: 'Please select a valid .quillmar.zip file',
      successTitle: 'Profile imported',
      successDescription: 'Voice profile imported successfully',
      failedTitle: 'Failed to import profile',
      dialogTitle: 'Import Profile',
      dialogDescription: 'Import the profile from "{{name}}". This will create a new profile with all samples.',
      importing: 'Importing…',
      action: 'Import',
    },
  },
  settings: {
    tabs: {
      general: 'General', generation: 'Generation', captures: 'Captures', mcp: 'MCP', gpu: 'GPU',
      logs: 'Logs', changelog: 'Changelog', about: 'About',
    },
  },
};
