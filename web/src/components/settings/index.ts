export * from './SettingRow';
export * from './SettingsSection';
