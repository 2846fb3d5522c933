// The area shown is the page's hash ("#/sync"), so Back and Forward move between areas and a reload
// keeps its place. An unknown hash shows the first area.
import { useEffect, useState } from "preact/hooks";

export function routeOf(hash: string): string {
  const m = /^#\/([a-z-]+)/.exec(hash);
  return m ? m[1] : "";
}

export function useRoute(): string {
  const [route, setRoute] = useState(() => routeOf(location.hash));
  useEffect(() => {
    const update = () => setRoute(routeOf(location.hash));
    window.addEventListener("hashchange", update);
    return () => window.removeEventListener("hashchange", update);
  }, []);
  return route;
}

export function go(area: string): void {
  location.hash = `#/${area}`;
}
