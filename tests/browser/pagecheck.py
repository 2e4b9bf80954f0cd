"""Checks of what a page showed, shared by the browser tests."""


def check_progress_shown(test, shown, size):
    """The page saw the transfer grow to `size` bytes and end complete, and showed it so.

    `shown` is the page's report of one transfer: the progress values it polled, its bar and its outcome.
    """
    seen = shown["progress"]
    test.assertEqual(seen[-1], {"id": seen[-1]["id"], "total": size, "downloaded": size, "status": "Complete"})
    active = [p["downloaded"] for p in seen if p["status"] == "Active"]
    test.assertGreaterEqual(len(set(active)), 2, seen)
    test.assertEqual(active, sorted(active))
    test.assertEqual(shown["bar"], {"value": size, "max": size})
    test.assertEqual((shown["status"], shown["outcome"]), (200, "done (200)"))
