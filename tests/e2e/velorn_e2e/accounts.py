"""Users and devices at the stand-in, and instances signed in as them."""

import secrets

from .errors import HarnessError


def add_device(service, user_id: int, device_id: int, name: str, platform: str = "linux") -> str:
    """Makes device `device_id` of user `user_id` known to the stand-in; returns its key."""
    made = service.control("POST", "/__test/sync/devices", {
        "userId": user_id, "id": device_id, "slug": f"{name.lower().replace(' ', '-')}-{device_id}",
        "name": name, "platform": platform})
    return made["key"]


def sign_in(inst, service, user_id: int, device_id: int, name: str = None, known: bool = False,
            username: str = None) -> None:
    """Signs `inst` in as device `device_id` of user `user_id`, as a user would on that computer: a
    session token of the user (stored through `auth_token_set`) and the device's own credentials
    (`sync_rekey` of the device the test made known, here or, with `known`, itself before). With
    `username`, sync is bound to the user first (`sync_bind_user`, as the page does once signed in), so
    the device lands in the user's own sync configuration: a page loaded again then finds itself signed
    in as that device (given an account of the user at the stand-in, which answers who the token names)
    instead of registering a new one. Sets inst.user_id, inst.device_id, inst.token."""
    token = f"e2e-{user_id}-{device_id}-{secrets.token_hex(8)}"
    service.add_users({"token": token, "userId": user_id})
    if not known:
        add_device(service, user_id, device_id, name or f"Device {device_id}")
    stored = inst.invoke("auth_token_set", {"token": token})
    if stored != "stored":
        raise HarnessError(f"{inst.name}: the session token was not stored ({stored!r})")
    if username is not None:
        inst.invoke("sync_bind_user", {"token": token, "api": service.base_url, "userId": user_id,
                                       "username": username})
    inst.invoke("sync_rekey", {"token": token, "api": service.base_url, "deviceId": device_id})
    inst.user_id, inst.device_id, inst.token = user_id, device_id, token


def fill_sign_in(page, login: str, password: str) -> None:
    """Types `login` and `password` into the Account area's sign-in form in front of the person and
    presses "Giriş yap", as a person does."""
    page.type("textbox", "E-posta ya da kullanıcı adı", login)
    page.type("textbox", "Parola", password)
    page.click("button", "Giriş yap")


def sign_in_on_page(page, login: str, password: str, shown_as: str) -> None:
    """Signs in through the main window's Account area as a person does (the instance needs
    `page_service=True`), and waits until the page shows the account as `shown_as`."""
    page.go("Hesap")
    fill_sign_in(page, login, password)
    page.wait("heading", f"Giriş yapıldı: {shown_as}")
    page.wait("status", text="Eşitleme cihazı olarak kayıtlı")
