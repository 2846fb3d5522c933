"""Where the application's own time goes in one command call and in one extension page load, from the
call trace (VELORN_CALL_TRACE, shell/README.md): the real executable driven through WebKitWebDriver, the
steps of each scheme request on the application's side as medians (min–max) in µs. Not a benchmark
beside a reference (no figures for bench/report.py): it says which step of a benchmark is ours.

- call: `app_platform` BATCH times through the driver, as e2e_round_trip does: the scheme callback,
  the request read, the guard, the dispatcher, the handler's answer, the engine's finish, and the main
  loop's next turn below the engine's reads of the answer (all of it has left then); for a call by the
  window's script message (shell/README.md), its handler's entry and the reply handed back instead of
  the scheme's steps.
- page: LOADS loads of e2e_ext_page's page, each request of a load by its name, the same steps plus
  the worker's read for `velorn-ext` files; `at` is when the request reached the application, in ms
  after the load's first one.
- redis: `redis_close` of a missing session, `redis_set` and `redis_get` on a local redis-server, BATCH
  each awaited in turn inside the page (as bench/e2e_data.py times them), with the mean per call and
  the plain socket's round trip beside them.
    /usr/bin/python3 -B bench/e2e_call_steps.py [call|page|redis]
"""

import os
import statistics
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))

from velorn_e2e import Instance  # noqa: E402
from figures import with_service  # noqa: E402
import e2e_ext_page as page  # noqa: E402

BATCH = 200
LOADS = 10
STEPS = ["scheme.enter", "ipc.message", "scheme.read", "ipc.invoke", "ipc.guard", "ipc.allowed", "ipc.handler", "ext.post",
         "ext.worker", "ext.answer", "redis.start", "redis.sent", "redis.reply", "respond.gtk", "ipc.answer", "finish.start",
         "finish.done", "finish.turn", "message.reply"]


def requests(trace):
    """The requests of a trace, each {"uri", "name", step: ns}. Steps off a request's callback name its
    address (the oldest request of that address still without the step); the others are the last one's."""
    found = []
    for line in trace.read_text().splitlines():
        ns, _tid, step, *rest = line.split(maxsplit=3)
        uri = rest[0] if rest else None
        if step in ("scheme.enter", "ipc.message"):
            name = (uri or "").split("?")[0].rstrip("/").rsplit("/", 1)[-1].rsplit(":", 1)[-1]
            found.append({"uri": uri, "name": name, step: int(ns)})
        elif step in STEPS and found:
            mine = [r for r in found if r["uri"] == uri and step not in r] if uri else [found[-1]]
            if mine and step not in mine[0]:
                mine[0][step] = int(ns)
    return found


def table(found, t0_of=None):
    rows = {}
    for r in found:
        steps = [s for s in STEPS if s in r]
        row = rows.setdefault(r["name"], {})
        if t0_of is not None:
            row.setdefault("at (ms)", []).append((r["scheme.enter"] - t0_of(r)) / 1e6)
        for a, b in zip(steps, steps[1:]):
            row.setdefault(f"{a} -> {b}", []).append((r[b] - r[a]) / 1e3)
    for name, row in rows.items():
        print(name)
        for step, v in row.items():
            print(f"    {step:34s} {statistics.median(v):9.1f} ({min(v):.1f}-{max(v):.1f}) n={len(v)}")


def calls(service, display, trace):
    inst = Instance("steps", service=service, display=display, env={"VELORN_CALL_TRACE": str(trace)})
    try:
        inst.start()
        for _ in range(20):
            inst.invoke("app_platform")
        trace.write_text("")
        for _ in range(BATCH):
            inst.invoke("app_platform")
        table(requests(trace))
        inst.stop()
    finally:
        inst.cleanup()


def loads(service, display, trace):
    env = dict(page.signing_env(service), VELORN_CALL_TRACE=str(trace))
    inst = Instance("steps", service=service, display=display, env=env)
    try:
        page.start_with_page(service, inst)
        inst.driver.execute_async_script(page.OURS_LOAD, page.EXT_ID)
        found, firsts = [], []
        for _ in range(LOADS):
            trace.write_text("")
            inst.driver.execute_async_script(page.OURS_LOAD, page.EXT_ID)
            one = requests(trace)
            firsts += [one[0]["scheme.enter"]] * len(one)
            found += one
        starts = dict(zip(map(id, found), firsts))
        table(found, lambda r: starts[id(r)])
        inst.stop()
    finally:
        inst.cleanup()


def redis_calls(service, display, trace, redis):
    import e2e_data as data
    inst = Instance("steps", service=service, display=display, env={"VELORN_CALL_TRACE": str(trace)})
    try:
        inst.start()
        inst.invoke("redis_connect", {"sessionId": "bench", "host": "127.0.0.1", "port": redis.port})
        for name, args in [("redis_close", {"sessionId": "absent"}),
                           ("redis_set", {"sessionId": "bench", "key": "bench", "value": "value"}),
                           ("redis_get", {"sessionId": "bench", "key": "bench"})]:
            data.run_async(inst, data._BATCH, name, args, 20)
            trace.write_text("")
            ms = data.run_async(inst, data._BATCH, name, args, BATCH)
            print(f"{name}: {ms * 1000:.1f} us a call in the page")
            table(requests(trace))
        print(f"plain socket round trip: {redis.round_trip_ms() * 1000:.1f} us")
        inst.stop()
    finally:
        inst.cleanup()


def main() -> int:
    what = sys.argv[1] if len(sys.argv) > 1 else "call"
    with tempfile.TemporaryDirectory() as folder:
        trace = Path(folder, "trace.txt")
        if what == "redis":
            import e2e_data as data
            redis = data.Redis(folder)
            try:
                with_service("e2e_call_steps", lambda s, d: redis_calls(s, d, trace, redis))
            finally:
                redis.stop()
            return 0
        with_service("e2e_call_steps", lambda s, d: (calls if what == "call" else loads)(s, d, trace))
    return 0


if __name__ == "__main__":
    sys.exit(main())
