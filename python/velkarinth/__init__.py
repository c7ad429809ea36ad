"""velkarinth: powder-diffraction patterns, derivatives and refinements.

The computational work happens in the native module :mod:`velkarinth._core`.
"""

__version__ = "0.1.0"
