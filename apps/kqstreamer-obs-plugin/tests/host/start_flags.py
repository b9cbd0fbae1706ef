"""Start flags the host tests' helper scripts share.

--up FILE     creates FILE once the interpreter runs (the test waits for it),
--after FILE  waits for FILE before going on (the test writes it when the host watches).
"""

import os
import time


def take_start_flags(argv):
    """Acts on the leading --up/--after flags and returns the arguments after them."""
    if argv and argv[0] == "--up":
        open(argv[1], "w").close()
        argv = argv[2:]
    if argv and argv[0] == "--after":
        while not os.path.exists(argv[1]):
            time.sleep(0.005)
        argv = argv[2:]
    return argv
