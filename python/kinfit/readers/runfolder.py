"""stub"""
def is_run_folder(p) -> bool:
    return False
def read_run_folder(p, mw=None): raise NotImplementedError
