// Facts of this copy and this process (app_about), read once at start and again after a change.
import { call } from "./bridge";
import { Store } from "./store";

export interface About {
  readonly version: string;
  readonly platform: string;
  readonly installKind: string;
  readonly serviceUrl: string;
  readonly serviceDomain: string;
  readonly logFolder: string;
  readonly startAtLogin: boolean | null;
  readonly startAtLoginError?: string;
}

export const aboutStore = new Store<About | null>(null);

export async function loadAbout(): Promise<About> {
  const about = (await call("app_about", {})) as About;
  aboutStore.set(about);
  return about;
}
