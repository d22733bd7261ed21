"""`python3 -m kinfit ...` runs the kinfit command."""

import sys

from .cli import main

sys.exit(main())
