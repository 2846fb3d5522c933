"""The service's areas. Each module here has `register(app, ctx)` that adds its routes; every
module is picked up, in name order, so a new area is a new file."""

import importlib
import pkgutil

from aiohttp import web

from base.context import Context


def register_all(app: web.Application, ctx: Context) -> None:
    for info in sorted(pkgutil.iter_modules(__path__), key=lambda m: m.name):
        module = importlib.import_module(f"{__name__}.{info.name}")
        module.register(app, ctx)
