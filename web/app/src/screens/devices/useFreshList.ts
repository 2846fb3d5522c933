// While the Devices area is open, the device list is read again once the back end's copy of it has
// aged out (it keeps the service's answer for 15 s): a device that joined the account, or came online
// or went away, since the list was read shows up without the person asking. No event tells of such a
// change, so this is the one read on a timer; it stops while the window is hidden and reads again as
// soon as it is shown.
import { useEffect } from "preact/hooks";
import { reloadDevices } from "./devices";

const LIST_KEPT_MS = 15_000;

export function useFreshList(): void {
  useEffect(() => {
    const read = () => {
      if (document.visibilityState !== "hidden") reloadDevices();
    };
    const timer = setInterval(read, LIST_KEPT_MS);
    document.addEventListener("visibilitychange", read);
    return () => {
      clearInterval(timer);
      document.removeEventListener("visibilitychange", read);
    };
  }, []);
}
