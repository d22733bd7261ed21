"""Headless Chromium driven by Selenium, for the tests and the benchmark of
the HTML reports. `KINFIT_CHROMIUM` and `KINFIT_CHROMEDRIVER` name the
browser and its driver; otherwise they are looked up on PATH. Where there is
no browser the tests skip, unless `KINFIT_REQUIRE_BROWSER=1` (continuous
integration), where they fail."""

from __future__ import annotations

import io
import os
import shutil
import tempfile
from typing import Optional

BROWSERS = ("chromium", "chromium-browser", "google-chrome")
WINDOW = (1280, 1000)


def _find(setting: str, names) -> Optional[str]:
    if os.environ.get(setting):
        return shutil.which(os.environ[setting])
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    return None


def browser_problem() -> Optional[str]:
    """Why no browser session can start here, or None."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "Selenium is not installed (Debian: python3-selenium)"
    if _find("KINFIT_CHROMIUM", BROWSERS) is None:
        return "no Chromium (Debian: chromium; or set KINFIT_CHROMIUM to its path)"
    if _find("KINFIT_CHROMEDRIVER", ("chromedriver",)) is None:
        return "no chromedriver (Debian: chromium-driver; or set KINFIT_CHROMEDRIVER to its path)"
    return None


def unavailable(reason: str) -> None:
    """Skips the test that needs the browser, or fails it where the browser
    tests are required."""
    import pytest

    if os.environ.get("KINFIT_REQUIRE_BROWSER") == "1":
        pytest.fail(f"KINFIT_REQUIRE_BROWSER=1 but {reason}", pytrace=False)
    pytest.skip(reason)


def start_browser():
    """A headless Chromium with a fresh profile that keeps the console log.
    Returns (driver, profile folder); quit the driver, then remove the folder."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    profile = tempfile.mkdtemp(prefix="kinfit-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = _find("KINFIT_CHROMIUM", BROWSERS)
    args = ["--headless=new", "--disable-dev-shm-usage", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            f"--user-data-dir={profile}", f"--window-size={WINDOW[0]},{WINDOW[1]}"]
    if os.geteuid() == 0:  # Chromium refuses to run as root inside its sandbox
        args.append("--no-sandbox")
    for a in args:
        options.add_argument(a)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(_find("KINFIT_CHROMEDRIVER", ("chromedriver",)))
    try:
        return webdriver.Chrome(service=service, options=options), profile
    except Exception:
        shutil.rmtree(profile, ignore_errors=True)
        raise


def console_errors(driver) -> list[str]:
    """The console's errors since the last call (reading empties the log)."""
    return [e["message"] for e in driver.get_log("browser") if e["level"] == "SEVERE"]


def open_page(driver, path, timeout: float = 20.0) -> None:
    """Opens a report from disk and waits until its plots are drawn."""
    from selenium.webdriver.support.ui import WebDriverWait

    driver.get(f"file://{os.path.abspath(path)}")
    WebDriverWait(driver, timeout).until(
        lambda d: d.execute_script("return document.body.dataset.ready === '1'"))


def non_background_fraction(png: bytes) -> float:
    """The share of the screenshot's pixels that differ from its corner pixel
    (the page's background)."""
    import numpy as np
    from matplotlib import image

    pixels = image.imread(io.BytesIO(png), format="png")[..., :3]
    background = pixels[0, 0]
    return float(np.mean(np.any(np.abs(pixels - background) > 0.02, axis=-1)))
