// web/ui/ext-host.js: opens an installed extension's page in a frame of this window.
export {};

declare global {
  interface Window {
    velornExt?: {
      open(container: Element, extId: string, page?: string, presentation?: string, place?: ((frame: HTMLIFrameElement) => void) | null, secure?: boolean): Promise<HTMLIFrameElement>;
    };
  }
}
