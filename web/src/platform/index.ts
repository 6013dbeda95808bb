export * from './bridge';
export * from './types';
export { createPlatform, createNativePlatform, createBrowserPlatform, FALLBACK_VERSION } from './createPlatform';
export { PlatformProvider, usePlatform } from './PlatformProvider';
export { UpdateManager, type UpdateStatus } from './updater';
export { startWindowDrag } from './windowDrag';
