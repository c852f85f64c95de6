import re

import vellmix


def test_version_is_the_headers(header_text):
    parts = [re.search(rf"#define VELL_VERSION_{p} (\d+)", header_text).group(1)
             for p in ("MAJOR", "MINOR", "PATCH")]
    assert vellmix.__version__ == ".".join(parts)
    assert vellmix.abi_version == int(parts[0])
    assert vellmix.build_info.startswith(f"vellmix-core abi={parts[0]} ")
