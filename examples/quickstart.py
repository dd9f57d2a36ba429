"""vorbix quickstart: what the module offers so far."""
import vorbix

public = [name for name in dir(vorbix) if not name.startswith("_")]
print(f"vorbix loaded from {vorbix.__file__}")
print("public names:", ", ".join(public) if public else "(none yet)")
