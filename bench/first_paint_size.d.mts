export interface FirstPaintFile {
  file: string;
  bytes: number;
  brotli: number;
}
export function firstPaintFiles(root?: string): FirstPaintFile[];
