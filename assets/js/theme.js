// The colour theme the browser remembers: "light" or "dark" pinned through the
// menu's switch, or "auto" (the system's setting). Loaded in the page's head,
// before the body is drawn, so a pinned theme shows from the first paint; the
// style sheet does the rest through the data-theme attribute on <html>.
(() => {
  const key = "tarnvel-theme";
  const choices = ["auto", "light", "dark"];

  // Private browsing may refuse storage: the system's setting then applies.
  const stored = () => {
    try {
      const value = localStorage.getItem(key);
      return choices.includes(value) ? value : "auto";
    } catch {
      return "auto";
    }
  };

  const apply = (choice) => {
    document.documentElement.dataset.theme = choice;
    document.querySelectorAll("[data-theme-choice]").forEach((item) => {
      const chosen = item.dataset.themeChoice === choice;
      item.classList.toggle("active", chosen);
      item.setAttribute("aria-pressed", String(chosen));
    });
  };

  apply(stored());

  document.addEventListener("DOMContentLoaded", () => {
    document.querySelectorAll("[data-theme-choice]").forEach((item) => {
      item.addEventListener("click", () => {
        const choice = item.dataset.themeChoice;
        try {
          localStorage.setItem(key, choice);
        } catch {
          // Not remembered, but still applied to this page.
        }
        apply(choice);
      });
    });
    apply(document.documentElement.dataset.theme);
  });

  // A choice made in another tab applies here too.
  window.addEventListener("storage", (e) => {
    if (e.key === key) apply(stored());
  });
})();
