"""What a screen reader reads of the real program's main window and its
settings dialog, over the accessibility bus (AT-SPI): every field is named
by the label beside it (a combo box, as Qt makes them on Linux, by its
labelled-by relation, its name being its value), the seconds box reports
the number it shows, and Tab goes through the dialog in the order of its
layout."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tolvane_e2e as e2e  # noqa: E402
from a11y_e2e import SessionBus  # noqa: E402

MAIN = "Brenmoor Tolvane"
FOCUSED = 12  # AT-SPI's state numbers
SHOWING = 25


class ReaderTest(e2e.AcceptanceCase):

    def setUp(self):
        self.bus = SessionBus(self.scratch())
        self.addCleanup(self.bus.stop)
        self.t = e2e.QuietTolvane("DisconnectTimeout=5\nIdleDisconnect=1\n")
        self.addCleanup(self.t.stop)
        self.t.extra_env.update(self.bus.env())
        self.t.start()
        self.main = self.t.visible_window(MAIN)
        self.assertTrue(self.main, "no main window")

    def objects(self):
        return self.bus.objects(self.t.proc.pid)

    def by_role(self, role, showing=True):
        return [o for o in self.objects() if o["role"] == role and (not showing or SHOWING in o["states"])]

    def focused(self):
        found = [o["name"] for o in self.objects() if FOCUSED in o["states"]
                 and o["role"] not in ("frame", "dialog", "filler", "panel")]
        return found[0] if found else None

    def test_fields_named_by_their_labels_and_tab_follows_the_layout(self):
        self.assertTrue(e2e.wait_until(lambda: self.by_role("text"), 30), "nothing on the bus")
        names = lambda role: sorted(o["name"] for o in self.by_role(role))
        self.assertEqual(names("text"), ["IP Address", "Port", "Port Name"])  # the last in the combo box
        # The label first; Qt adds the group box around it after.
        labels = lambda: sorted((o["labelled_by"][:1], o["name"]) for o in self.by_role("combo box"))
        self.assertEqual(labels(), [(["Port Name"], "TestPort")])

        before = set(e2e.pid_windows(self.t.proc.pid))
        e2e.click_in(self.main, 100, 105, button=3)
        self.assertTrue(e2e.wait_until(lambda: [w for w in e2e.pid_windows(self.t.proc.pid) if w not in before
                                                and e2e.window_info(w)["override"]], 20), "no context menu")
        e2e.xdotool("key", "s")
        dialog = self.t.visible_window("Settings", timeout=20)
        self.assertTrue(dialog, "the settings dialog did not open")
        self.assertTrue(e2e.wait_until(lambda: self.by_role("spin box"), 20), [
            (o["role"], o["name"]) for o in self.objects()])
        spin, = self.by_role("spin box")
        self.assertEqual((spin["name"], spin["value"]), ("Seconds of inactivity", 5.0))
        self.assertEqual(labels(), [(["Data bits"], "8"), (["Parity"], "None"), (["Port Name"], "TestPort")])
        self.assertIn("Execute after port is created", names("text"))

        order = ["Start with Windows", "Run minimized", "Create port on startup", "Allways connected",
                 "Enable strict baudrate emulation", "Disconnect after ", "Seconds of inactivity",
                 "Execute after port is created", "On startup only", "Enabled", "Ok", "Cancel",
                 "Send line settings by RFC 2217", "Speak TLS with the device server"]
        seen = []
        for _ in range(len(order) + 1):
            e2e.key_to(dialog, "Tab")
            last = seen[-1] if seen else None
            self.assertTrue(e2e.wait_until(lambda: self.focused() not in (None, last), 10), seen)
            seen.append(self.focused())
        start = order.index(seen[0])
        self.assertEqual(seen, (order + order)[start:start + len(seen)])
        e2e.key_to(dialog, "Escape")


if __name__ == "__main__":
    unittest.main(verbosity=2)
