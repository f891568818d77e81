// The chat panel is not built yet; the page loads this file in its fixed place.
