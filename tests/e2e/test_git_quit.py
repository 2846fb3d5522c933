"""Quitting while a clone runs: the exit cancels the clone and its transfer, the clone's folder is gone
and the process ends cleanly within its wait, instead of staying behind writing into the folder."""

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

    def test_quitting_during_an_endless_clone_ends_it(self):
        self.service.add_users({"token": TOKEN, "userId": 41})
        bare = Path(self.service.control("GET", "/__test/git/root")["root"]) / "endless.git"
        seed = self.app.root / "seed"
        subprocess.run(["git", "init", "-q", "--bare", "-b", "main", str(bare)], check=True)
        subprocess.run(["git", "init", "-q", "-b", "main", str(seed)], check=True)
        (seed / "a.txt").write_text("one\n")
        git = ["git", "-C", str(seed), "-c", "user.name=t", "-c", "user.email=t@x"]
        subprocess.run(git + ["add", "-A"], check=True)
        subprocess.run(git + ["commit", "-qm", "c"], check=True)
        subprocess.run(git + ["push", "-q", str(bare), "main"], check=True)
        # The fetch is answered by progress messages that never end: the clone runs until something stops it.
        self.service.control("POST", "/__test/git/behaviour", {"endlessSideband": True})

        parent = self.app.root / "work"
        parent.mkdir()
        self.app.queue_picks(str(parent))
        self.app.start_call("git_clone", {"repoId": 1, "url": f"{self.service.base_url}/git/endless.git",
                                          "name": "endless", "token": TOKEN, "opId": "quit-1"})
        self.service.wait_request("POST", "/git/endless.git/git-upload-pack")

        report = self.app.stop(check=False)
        self.assertTrue(report["clean"], report)
        self.assertFalse((parent / "endless").exists(), "the clone's folder stayed behind")


if __name__ == "__main__":
    unittest.main()
