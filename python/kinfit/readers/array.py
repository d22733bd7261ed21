"""stub"""
def is_array_csv(head: bytes) -> bool:
    return False
def read_array(p, mw=None): raise NotImplementedError
