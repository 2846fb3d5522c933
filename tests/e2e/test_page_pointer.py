"""The harness's pointer: a click whose element the page moves while the pointer goes to it (something
drawn late above it pushing it down) fails at once, naming what the press landed on, instead of leaving
the test to wait for what the click never did; a click on an element that stays put is no such case."""

from velorn_e2e import HarnessError, Instance
from velorn_e2e.page import Page
from velorn_e2e.testing import E2ECase

# Two buttons in a box of their own over the page: the first pointer movement after the box is armed
# puts a block above `moving`, as a picture that came with the next progress would; the clicks each
# button received are counted in its dataset.
_FIXTURE = r"""
const box = document.createElement("div");
box.id = "e2e-pointer";
box.style.cssText = "position:fixed;left:320px;top:160px;z-index:2147483646;background:#fff;padding:8px";
box.innerHTML = '<div class="late"></div><button type="button" data-clicks="0">e2e kayan</button> ' +
  '<button type="button" data-clicks="0">e2e duran</button>';
for (const b of box.querySelectorAll("button")) b.addEventListener("click", () => { b.dataset.clicks = String(+b.dataset.clicks + 1); });
document.body.appendChild(box);
box.arm = () => addEventListener("mousemove", () => { box.querySelector(".late").style.height = "120px"; }, {once: true});
"""


class PagePointer(E2ECase):
    @classmethod
    def start_instances(cls):
        cls.app = Instance("pointer", service=cls.service, display=cls.display)
        cls.instances.append(cls.app)
        cls.app.start()
        cls.page = Page(cls.app)

    def setUp(self):
        self.app.script(_FIXTURE)
        self.addCleanup(self.app.script, "document.getElementById('e2e-pointer').remove();")

    def clicks(self, name: str) -> int:
        return int(self.page.find("button", name).get_attribute("data-clicks"))

    def test_a_click_whose_element_moved_under_the_pointer_fails_naming_what_it_hit(self):
        self.app.script("document.getElementById('e2e-pointer').arm();")
        with self.assertRaises(HarnessError) as raised:
            self.page.click("button", "e2e kayan")
        self.assertRegex(str(raised.exception),
                         r"^the click meant for button 'e2e kayan' landed on div \"\" at \d+,\d+: the element moved "
                         r"from \[\d+, \d+, \d+, \d+\] to \[\d+, \d+, \d+, \d+\]")
        self.assertEqual(self.clicks("e2e kayan"), 0)

    def test_a_click_on_an_element_that_stays_put_lands(self):
        self.page.click("button", "e2e duran")
        self.page.click("button", "e2e kayan")
        self.assertEqual((self.clicks("e2e duran"), self.clicks("e2e kayan")), (1, 1))
