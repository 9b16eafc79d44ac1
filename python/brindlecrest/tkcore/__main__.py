"""python3 -m brindlecrest.tkcore: the operators' command-line tool."""
import sys

from .cli import main

sys.exit(main())
