// Why a transfer stopped without its file, as a row says it: the service's own message where it sent
// one; else what the answer or the broken line means and what the person can do, with the bare code
// or status after the words, for a report to name. An error page's markup is never shown.
import { t, type Text } from "../../core/i18n";

export interface Failure {
  readonly status?: number;
  // The back end's code ("net:connect", "net:timeout", "net:other: …") or the service's error code.
  readonly code?: string | null;
  // The service's own message, when it sent one.
  readonly message?: string | null;
  readonly retryAfter?: number | null;
}

const WORDS = {
  unreachable: { tr: "Hizmete ulaşılamıyor; bağlantınızı denetleyip yeniden deneyin.", en: "The service cannot be reached; check your connection and try again." },
  slow: { tr: "Hizmet zamanında yanıt vermedi; yeniden deneyin.", en: "The service did not answer in time; try again." },
  broken: { tr: "Hizmetle bağlantı yarıda koptu; yeniden deneyin.", en: "The connection to the service broke off; try again." },
  session: {
    tr: "Hizmet oturumu kabul etmedi; giriş yaptıktan sonra sürdürün.",
    en: "The service did not accept the session; go on once you are signed in.",
  },
  busyFor: { tr: "Hizmet şu an yoğun ya da bakımda; {} sn sonra yeniden deneyin.", en: "The service is busy or under maintenance; try again in {} s." },
  busy: { tr: "Hizmet şu an yoğun ya da bakımda; biraz sonra yeniden deneyin.", en: "The service is busy or under maintenance; try again in a while." },
  serviceError: { tr: "Hizmet bir hatayla yanıt verdi; yeniden deneyin.", en: "The service answered with an error; try again." },
  refused: { tr: "Hizmet bu isteği geri çevirdi.", en: "The service refused this request." },
  noAnswer: { tr: "Hizmetten yanıt gelmedi; yeniden deneyin.", en: "No answer came from the service; try again." },
  // The body ended short and the service has nothing past what arrived: the partial file is gone.
  incomplete: {
    tr: "Hizmet dosyanın yalnızca bir kısmını gönderdi ve geri kalanı yok; indirmeyi yeniden başlatın.",
    en: "The service sent only part of the file and has none of the rest; start the download again.",
  },
} satisfies Record<string, Text>;

const NET: Readonly<Record<string, Text>> = {
  "net:connect": WORDS.unreachable,
  "net:timeout": WORDS.slow,
  "net:other": WORDS.broken,
};

// A code alone says nothing to a person: "net:connect", "http_502", "server_unavailable".
const BARE = /^[a-z][a-z0-9_]*(?::[a-z0-9_]+)?$/;

function netCode(text: string): string | null {
  const m = /^(net:[a-z]+)/.exec(text);
  return m ? m[1] : null;
}

export function failureText(f: Failure): string {
  const message = typeof f.message === "string" ? f.message.trim() : "";
  const code = typeof f.code === "string" ? f.code.trim() : "";
  // A refusal of the back end that names only the service's status: "HTTP 500".
  const named = /^HTTP (\d{3})$/.exec(message || code);
  const status = typeof f.status === "number" && Number.isInteger(f.status) && f.status > 0 ? f.status : named ? Number(named[1]) : 0;
  const net = netCode(code) ?? netCode(message);
  if (net) return `${t(NET[net] ?? WORDS.broken)} (${net})`;
  if (code === "incomplete" || message === "incomplete") return `${t(WORDS.incomplete)} (incomplete)`;
  if (status === 401 || status === 403) return `${t(WORDS.session)} (HTTP ${status})`;
  // The service's own words come as they are.
  if (message && !BARE.test(message) && !/^HTTP \d+$/.test(message)) return message;
  const raw = message || code || (status ? `HTTP ${status}` : "");
  if (status === 503 || status === 429) {
    const after = f.retryAfter;
    const words = typeof after === "number" && Number.isFinite(after) && after > 0 ? t(WORDS.busyFor, Math.ceil(after)) : t(WORDS.busy);
    return `${words} (${raw})`;
  }
  if (status >= 500) return `${t(WORDS.serviceError)} (${raw})`;
  if (status >= 400) return `${t(WORDS.refused)} (${raw})`;
  if (raw) return raw;
  return t(WORDS.noAnswer);
}
