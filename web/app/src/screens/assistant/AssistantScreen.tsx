// The assistant's jobs: those waiting for the person's consent with what each will run and where, and
// every job's state and outcome. Consent is given in the system dialog each question opens.
import { useEffect, useState } from "preact/hooks";
import { t } from "../../core/i18n";
import { useStore } from "../../core/store";
import { shown } from "../../ui/shown";
import { counts, secondsLeft, type Job, type PendingJob } from "./model";
import { assistantStore, loadPending } from "./assistant";
import { DevicePanel } from "./DevicePanel";
import { FIELD_NAMES, TEXTS } from "./texts";

function useNow(): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  return now;
}

function PendingRow({ p, now }: { p: PendingJob; now: number }) {
  const left = secondsLeft(p, now);
  const name = shown(p.connectionName, 60);
  return (
    <li class="card pending-job" aria-label={t(TEXTS.pendingRow, `${p.jobKind} — ${name}`)}>
      <p class="job-head">
        <code>{p.jobKind}</code> <bdi>{t(TEXTS.where, name, shown(p.target, 120))}</bdi>
      </p>
      <dl class="job-fields">
        {p.fields.map(([k, v]) => (
          <div key={k}>
            <dt>{Object.hasOwn(FIELD_NAMES, k) ? t(FIELD_NAMES[k]) : k}</dt>
            <dd>
              <pre class="job-field">{shown(v, 4000)}</pre>
            </dd>
          </div>
        ))}
      </dl>
      {p.reason && <p class="reason">{t(TEXTS.why, shown(p.reason, 200))}</p>}
      <p class="muted">{t(TEXTS.answerThere)}</p>
      <p class="why">{t(TEXTS.leftSecs, left)}</p>
    </li>
  );
}

const STATUS = { running: TEXTS.running, done: TEXTS.done, error: TEXTS.failed } as const;
const STATE_CLASS = { running: "state-running", done: "state-done", error: "state-failed" } as const;

function JobRow({ job }: { job: Job }) {
  const label = shown(job.label || job.jobId, 120);
  return (
    <li class="job" data-status={job.status} aria-label={t(TEXTS.jobRow, `${shown(job.kind, 40)} — ${label}`)}>
      <div class="job-head">
        <bdi class="name">{label}</bdi>
        <span class={`state ${STATE_CLASS[job.status]}`}>{t(STATUS[job.status])}</span>
      </div>
      <p class="muted">{t(TEXTS.kind, shown(job.kind, 40))}</p>
      {job.error && (
        <p class="error-note">
          <bdi>{shown(job.error, 600)}</bdi>
        </p>
      )}
    </li>
  );
}

export function AssistantScreen() {
  const view = useStore(assistantStore, (s) => s);
  const now = useNow();
  useEffect(() => {
    void loadPending().catch(() => {});
  }, []);
  const c = counts(view);
  return (
    <section class="screen assistant" aria-labelledby="assistant-title">
      <h1 id="assistant-title" tabIndex={-1}>
        {t(TEXTS.title)}
      </h1>
      <p class="muted">{t(TEXTS.intro)}</p>
      <DevicePanel />
      <section aria-labelledby="assistant-pending">
        <h2 id="assistant-pending">{t(TEXTS.pendingTitle, view.pending.length)}</h2>
        {view.pending.length === 0 ? (
          <p class="empty">{t(TEXTS.pendingEmpty)}</p>
        ) : (
          <ul class="pending-jobs">
            {view.pending.map((p) => (
              <PendingRow key={p.id} p={p} now={now} />
            ))}
          </ul>
        )}
      </section>
      <section aria-labelledby="assistant-jobs">
        <h2 id="assistant-jobs">{t(TEXTS.jobsTitle)}</h2>
        {view.jobs.length === 0 ? (
          <p class="empty">{t(TEXTS.jobsEmpty)}</p>
        ) : (
          <>
            <p role="status">{t(TEXTS.counts, c.running, c.done, c.failed)}</p>
            <ul class="jobs" aria-label={t(TEXTS.jobsList)}>
              {view.jobs.map((j) => (
                <JobRow key={j.jobId} job={j} />
              ))}
            </ul>
          </>
        )}
      </section>
    </section>
  );
}
