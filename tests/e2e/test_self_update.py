"""Self-update in the real executable: which copy may replace an image."""

import tempfile
from pathlib import Path

from velorn_e2e import Instance
from velorn_e2e.testing import E2ECase


class InheritedAppImage(E2ECase):
    """Started from another AppImage's program, this copy inherits that program's APPIMAGE and APPDIR;
    its own executable is not in that image's mount."""

    @classmethod
    def start_instances(cls):
        other = tempfile.TemporaryDirectory(prefix="velorn-e2e-other-")
        cls.addClassCleanup(other.cleanup)
        cls.image = Path(other.name, "Editor.AppImage")
        cls.image.write_bytes(b"the editor's own image")
        env = {"APPIMAGE": str(cls.image), "APPDIR": str(Path(other.name, "mount"))}
        cls.instances.append(Instance("inherited", service=cls.service, display=cls.display, env=env))
        cls.app = cls.instances[-1]
        cls.app.start()

    def test_another_programs_image_is_never_this_copys(self):
        kind = self.app.invoke("app_install_kind")
        self.assertNotEqual(kind, "appimage")
        self.assertEqual(self.app.invoke_error("self_update_prepare"), f"not_direct:{kind}")
        self.assertFalse([e for e in self.service.requests() if e["path"].startswith("/updates/")])
        self.assertEqual(self.image.read_bytes(), b"the editor's own image")
