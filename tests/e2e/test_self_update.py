"""Self-update in the real executable: which copy may replace an image."""

import shutil
import tempfile
from pathlib import Path

from velorn_e2e import Instance
from velorn_e2e.testing import E2ECase


class InheritedAppImage(E2ECase):
    """Started from another AppImage's program, this copy inherits that program's APPIMAGE and APPDIR;
    its own executable is not in that image's mount."""

    @classmethod
    def start_instances(cls):
        cls.other = Path(tempfile.mkdtemp(prefix="velorn-e2e-other-"))
        cls.image = cls.other / "Editor.AppImage"
        cls.image.write_bytes(b"the editor's own image")
        cls.app = Instance("inherited", service=cls.service, display=cls.display,
                           env={"APPIMAGE": str(cls.image), "APPDIR": str(cls.other / "mount")})
        cls.instances.append(cls.app)
        cls.app.start()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            shutil.rmtree(cls.other, ignore_errors=True)

    def test_another_programs_image_is_never_this_copys(self):
        kind = self.app.invoke("app_install_kind")
        self.assertNotEqual(kind, "appimage")
        self.assertEqual(self.app.invoke_error("self_update_prepare"), f"not_direct:{kind}")
        self.assertFalse([e for e in self.service.requests() if e["path"].startswith("/updates/")])
        self.assertEqual(self.image.read_bytes(), b"the editor's own image")
