"""stub"""
def is_sensor_folder(p) -> bool:
    return False
def zip_holds_sensor_files(names) -> bool:
    return False
def is_sensor_text(head) -> bool:
    return False
def read_sensor_text(p, mw=None): raise NotImplementedError
