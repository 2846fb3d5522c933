"""Quitting or signing out while a clone runs: the exit cancels the clone and its transfer, the clone's
folder is gone and the process ends cleanly within its wait, instead of staying behind writing into the
folder; a sign-out ends a clone that goes on with the user's token."""

import subprocess
import unittest
from pathlib import Path

from velorn_e2e import Instance
from velorn_e2e.testing import E2ECase

TOKEN = "e2e-git-quit-token-0123456789"


class GitQuit(E2ECase):
    @classmethod
    def start_instances(cls):
        cls.app = Instance("gitquit", service=cls.service, display=cls.display)
        cls.instances.append(cls.app)
        cls.app.start()

    def start_endless_clone(self, name: str, op_id: str) -> tuple[str, Path]:
        """A clone whose fetch is answered by progress messages that never end, running until something
        stops it: the started call's key and the folder it clones into."""
        self.service.add_users({"token": TOKEN, "userId": 41})
        bare = Path(self.service.control("GET", "/__test/git/root")["root"]) / f"{name}.git"
        seed = self.app.root / f"seed-{name}"
        subprocess.run(["git", "init", "-q", "--bare", "-b", "main", str(bare)], check=True)
        subprocess.run(["git", "init", "-q", "-b", "main", str(seed)], check=True)
        (seed / "a.txt").write_text("one\n")
        git = ["git", "-C", str(seed), "-c", "user.name=t", "-c", "user.email=t@x"]
        subprocess.run(git + ["add", "-A"], check=True)
        subprocess.run(git + ["commit", "-qm", "c"], check=True)
        subprocess.run(git + ["push", "-q", str(bare), "main"], check=True)
        self.service.control("POST", "/__test/git/behaviour", {"endlessSideband": True})

        parent = self.app.root / f"work-{name}"
        parent.mkdir()
        self.app.queue_picks(str(parent))
        key = self.app.start_call("git_clone", {"repoId": 1, "url": f"{self.service.base_url}/git/{name}.git",
                                                "name": name, "token": TOKEN, "opId": op_id})
        self.service.wait_request("POST", f"/git/{name}.git/git-upload-pack")
        return key, parent / name

    # Runs first: the other case ends the instance.
    def test_a_signing_out_during_an_endless_clone_ends_it(self):
        key, folder = self.start_endless_clone("signout", "signout-1")
        self.assertTrue(self.app.invoke("auth_token_clear"))
        answer = self.app.wait_call(key, timeout=30)
        self.assertFalse(answer["ok"], answer)
        self.assertEqual(answer["error"]["code"], "canceled", answer)
        self.assertFalse(folder.exists(), "the clone's folder stayed behind")

    def test_quitting_during_an_endless_clone_ends_it(self):
        _, folder = self.start_endless_clone("endless", "quit-1")
        report = self.app.stop(check=False)
        self.assertTrue(report["clean"], report)
        self.assertFalse(folder.exists(), "the clone's folder stayed behind")


if __name__ == "__main__":
    unittest.main()
