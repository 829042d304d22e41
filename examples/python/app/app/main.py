"""The Python sample: digests its arguments and prints a JSON report, together with where the
interpreter found its modules, so that a test can tell it ran from the unpacked directory."""
import hashlib
import json
import sys

import report


def main(arguments):
    status = 0
    words = []
    for argument in arguments:
        if argument.startswith("--exit="):
            status = int(argument[len("--exit="):])
        else:
            words.append(argument)
    if not words:
        words = ["hello", "from", "one", "file"]
    result = {
        "words": len(words),
        "letters": sum(len(word) for word in words),
        "sha256": hashlib.sha256(" ".join(words).encode("utf-8")).hexdigest(),
        "longest": max(words, key=len),
    }
    print(json.dumps(result, sort_keys=True))
    report.where(json)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
