// The X-ray view: worklist settings, live state, the modalities that asked, and today's items.
