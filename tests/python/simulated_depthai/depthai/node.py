"""Node classes that are created through Pipeline.create."""

from ._pipeline import Script

__all__ = ['Script']
