// Where the app's outside links lead. The code host also serves the update manifest.
export const REPOSITORY_URL = 'https://code.quillmar.sh/quillmar/quillmar';
export const REPOSITORY_HOST = 'code.quillmar.sh';
export const LICENSE_URL = `${REPOSITORY_URL}/src/branch/main/LICENSE`;
export const DOCS_URL = 'https://docs.quillmar.sh';
export const COMMUNITY_URL = 'https://chat.quillmar.sh/invite';
export const CREATOR_NAME = 'the Quillmar maintainers';
export const CREATOR_URL = 'https://quillmar.sh/about';
export const SUPPORT_URL = 'https://quillmar.sh/support';

export interface Sponsor {
  name: string;
  url: string;
  logo: string;
}
/** Nobody sponsors the project yet; the About tab shows the row once someone does. */
export const SPONSORS: Sponsor[] = [];

export function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}
